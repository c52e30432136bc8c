#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/posix_unique_fd.h"

namespace zandrel::sim {

// The kernel's notices of opens and closes of a file. Identical notices that follow
// each other unread reach the reader as one, so a notice stands for one or more.
enum class Notice { Open, Close };

// What happened to the device between two looks at it.
struct Passage {
  int open_files = 0;        // at the second look
  std::uint32_t visits = 0;  // how often it went from closed to open
  bool emptied = false;      // whether it went from open to closed
};

// Reads the notices that came between two looks, given the files open on the device at
// each (counted from /proc: exact, but only at the moment of the look). Runs of
// notices of one kind count as one run; each run stands for at least one open or
// close, so the device was closed in between only where the counts leave no other
// reading: a close run that ends the notices when nothing is open now, one that begins
// them when one file at most was open before, or one just before a final run of opens
// when one file at most is open now. Anywhere else it is taken to have stayed open
// (the notices alone cannot tell, and a session must not end on a guess).
Passage Replay(int open_files_before, const std::vector<Notice>& notices, int open_files_now);

// Who has the slave device open. Notices of opens and closes wake the simulator; the
// files open at that moment are then counted in /proc, so that two opens that the
// kernel told of in one notice still count as two. The master alone cannot tell: it
// shows POLLHUP only while no slave is open, not before the first open, and a close
// followed at once by a new open can pass between two looks at it unseen.
class Presence {
 public:
  // Watches the slave device at `path`, whose pty has the master `master` (left owned
  // by the caller); throws std::system_error.
  Presence(const std::string& path, int master);

  // Readable when notices have come.
  int Fd() const { return notices_.Get(); }

  // Takes in the notices that have come, and looks at who has the device open now.
  void Update();

  bool Present() const { return open_files_ > 0; }
  // How often the device went from closed to open.
  std::uint32_t Visits() const { return visits_; }
  // Whether every opener has closed the device since the last Arm().
  bool Left() const { return left_; }
  void Arm() { left_ = false; }

 private:
  bool ReadNotices(std::vector<Notice>& notices);
  int CountOpenFiles() const;
  int ConfirmClosed(std::vector<Notice>& notices);
  bool NoSlaveOpen() const;

  UniqueFd notices_;
  int master_;
  struct stat device_ {};
  std::string name_;  // the device's name in its directory (the pty's number)
  int open_files_ = 0;
  std::uint32_t visits_ = 0;
  bool left_ = false;
};

}  // namespace zandrel::sim
