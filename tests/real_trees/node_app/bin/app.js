#!/usr/bin/env node
// app.js -- a program of the real tree: it sends one request through the whole middleware stack
// of the S3 client, answered by a handler of its own (no network), and uses the other packages
// of the tree; what it prints depends on nothing but the tree.
// SPDX-License-Identifier: MIT
'use strict';

const { Readable } = require('node:stream');
const { S3Client, PutObjectCommand } = require('@aws-sdk/client-s3');
const semver = require('semver');
const yaml = require('js-yaml');
const { v5: uuidv5 } = require('uuid');

// The request as the SDK built it; the signature and dates, which follow from the clock, left out.
const sent = [];
const offline = {
  async handle(request) {
    sent.push(`${request.method} ${request.hostname}${request.path}`);
    sent.push(`content-length ${request.headers['content-length']}`);
    return {
      response: { statusCode: 200, headers: { etag: '"e1"' }, body: Readable.from([]) },
    };
  },
};

async function main() {
  const client = new S3Client({
    region: 'eu-west-1',
    credentials: { accessKeyId: 'AKIDEXAMPLE', secretAccessKey: 'example-secret' },
    requestHandler: offline,
    maxAttempts: 1,
  });
  const put = await client.send(
    new PutObjectCommand({ Bucket: 'corvexia-bucket', Key: 'reports/today.txt', Body: 'hello\n' }),
  );
  const doc = yaml.load('name: corvexia\nversions: [1.2.3, 1.10.0, 1.9.9]\n');
  const newest = semver.maxSatisfying(doc.versions.map(String), '^1.0.0');
  console.log(sent.join('\n'));
  console.log(`etag ${put.ETag}`);
  console.log(`${doc.name} newest ${newest}`);
  console.log(`id ${uuidv5('corvexia', uuidv5.URL)}`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
