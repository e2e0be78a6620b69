// bundle_tree.h -- what removing a bundle and going back share: walking and deleting folder trees
// without following a link, and the notices in the user's language.
// SPDX-License-Identifier: MIT
//
// Internal to lifecycle.
#ifndef LIFECYCLE_BUNDLE_TREE_H_
#define LIFECYCLE_BUNDLE_TREE_H_

#include <fcntl.h>

#include <string>
#include <vector>

#include "translations/translations.h"

/// How folders are opened here: never through a link.
constexpr int kTreeDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// Deletes `name` in the folder `dir` with everything below it, never following a link; a folder
/// that the archive made read-only is made writable first. Returns 0, or the errno of the first
/// entry that stayed.
int delete_tree(int dir, const std::string& name);

/// The folder that holds `path` ("/a/b" for "/a/b/c"), "/" for a path directly below the root.
std::string parent_of(const std::string& path);

/// `english` in the user's language, with `values` and the product's name filled in.
std::string localized_text(const char* english, std::vector<MessageValue> values = {});

/// Shows a notice that stays until closed; where there is no desktop to show it, writes it on
/// standard error for whoever started the program from a terminal.
void notify(const std::string& summary, const std::string& body, bool error);

#endif  // LIFECYCLE_BUNDLE_TREE_H_
