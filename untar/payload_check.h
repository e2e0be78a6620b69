// payload_check.h -- what a launch would make of a payload, found without writing anything.
// SPDX-License-Identifier: MIT
//
// The payload is decoded by the launch's own payload reader, its archive read by the launch's own
// tar reader and each member judged by the launch's own planner (payload_reader.h, tar_reader.h,
// member_plan.h), so the verdict is the launch's by construction: the checker runs what the
// launch runs, but for the writing, and words the planner's verdicts for a person. For
// `mklauncher verify` and `mklauncher list`.
#ifndef UNTAR_PAYLOAD_CHECK_H_
#define UNTAR_PAYLOAD_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "untar/payload_reader.h"

/// One member of the archive, as the launch treats it.
struct CheckedMember {
  enum class Action {
    kFolder,    ///< creates a folder (or finds it there)
    kFile,      ///< writes a regular file
    kSymlink,   ///< makes a symbolic link (at the end of the unpacking), `link` its target
    kHardLink,  ///< makes a second name of an earlier file (at the end), `link` that file's name
    kSkipped,   ///< skips it: a link that would lead out of its bundle folder, a device, a FIFO
    kRefused,   ///< refuses it: its name would lead out of the launcher file's folder, or is
                ///< longer than the system takes
  };
  Action action = Action::kSkipped;
  std::string name;  ///< its whole name, as the archive gives it (pax, GNU long name, prefix)
  /// Where the launch puts a folder, file or link, relative to the launcher file's folder, names
  /// joined by one "/" ("corvexiaclientsos/bin"; empty for the folder itself); empty otherwise.
  std::string path;
  std::string link;        ///< a link's target as stored, or a hard link's earlier member's name
  char type = 0;           ///< the type flag of its header
  std::uint64_t size = 0;  ///< a file's size (a sparse file's whole size)
  unsigned mode = 0;       ///< its mode field, all 12 bits
  /// The permission bits the launch gives it (a file's: the mode field's 0777 bits, set-ID and
  /// sticky bits dropped; a folder's: the mode field's, as mkdir takes them), before the umask.
  unsigned applied_mode = 0;
  std::int64_t mtime = 0;  ///< the modification time the launch gives it
  /// What the launch does with it that its name does not say ("skipped: a symbolic link that
  /// leaves the bundle folder", "written as abs.txt", "set-user-ID bit dropped"); empty when it
  /// is created as named.
  std::string note;
};

/// Hears what check_payload finds, in archive order.
class PayloadObserver {
 public:
  virtual ~PayloadObserver() = default;
  /// A member.
  virtual void OnMember(const CheckedMember& member) = 0;
  /// The next `size` bytes of the data of the file member announced last.
  virtual void OnData(const unsigned char* data, std::size_t size) = 0;
  /// Something the launch does that the bundle's author probably did not mean, as one line for a
  /// person: a member it skips (a link that leaves its bundle folder, a device), a name it
  /// changes, a set-ID bit it drops, data it never reads, an archive much larger than its
  /// members.
  virtual void OnWarning(const std::string& text) = 0;
};

/// The verdict on a payload.
struct PayloadCheck {
  /// The launch's gzip stage and tar stage would both succeed: every member created, none refused.
  bool unpacks = false;
  std::string error;  ///< why not, as one line for a person
  PayloadForm form = PayloadForm::kPlain;
  std::uint64_t gzip_members = 0;  ///< gzip members (0 for a payload that is not compressed)
  std::uint32_t piece = 0;         ///< blocked: the piece size its members state
  std::uint64_t archive_size = 0;  ///< the bytes it decodes to: the tar archive the launch reads
  std::uint64_t members = 0;       ///< members of its tar archive
  std::uint64_t warnings = 0;      ///< warnings given to the observer
};

/// Checks the payload, the `size` bytes at `offset` of the file open on `fd` (read with pread,
/// once), as a launch would unpack it that an ordinary user starts from a folder that user may
/// write, with room to spare: the launch's own planner (member_plan.h) decides each member, the
/// members the archive puts where another member made a folder, a file or a link among them,
/// which fail the launch as they would there. Tells `observer` (when set) about each member, each
/// file's data (a sparse file's holes as zeros) and each warning, as they come; the links'
/// verdicts, which need the whole archive, come after the last member. What lies in the
/// destination folder already (the staging check's to judge, bundle_staging.h), and how long the
/// destination's own path is, are not judged.
PayloadCheck check_payload(int fd, std::uint64_t offset, std::uint64_t size,
                           PayloadObserver* observer);

#endif  // UNTAR_PAYLOAD_CHECK_H_
