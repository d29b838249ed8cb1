/*
 * Runs the Linux recipes against a folder tree built for each test instead of the real home and
 * temp folders. Sandbox supplies the paths and a fixed clock, tests replace further hooks where
 * they need a known answer, and make_linux_task_backend() joins the two. The checks then look at
 * the files left on disk and at the two texts of the result: out for what was done, err for
 * complaints. A recipe that meets a problem still returns ok here, so err has to be checked
 * separately. The last test alone uses the real machine.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "linux_task_backend.hpp"
#include "temp_dir.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;

// The time the backend takes as now, and the default age of files from write_file(). File ages are
// written relative to it, so the results don't depend on the day the tests run.
constexpr std::int64_t kNow = 1700000000;
constexpr std::int64_t kHour = 3600;

// Returns void because ASSERT_EQ needs that; a failure leaves this helper but doesn't stop the
// calling test.
void write_file(const fs::path& path, std::string_view text = "x", std::int64_t mtime = kNow) {
  fs::create_directories(path.parent_path());
  // The unnamed stream is closed at the end of this statement. The time must be set after that,
  // since a later flush would write to the file and move its modification time to the present.
  std::ofstream(path) << text;
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A missing file reads as "", so comparing with a non-empty text also proves the file is still
// there.
std::string read_file(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Looks at the entry itself, so a link whose target is gone still counts as present, where
// fs::exists() would say no.
bool exists_no_follow(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

// Folder layout for one test. Members are initialized in the order they are declared, so dir must
// stay first: the other paths are built from it. The folders below it don't exist until a test
// creates them.
struct Sandbox {
  testsupport::TempDir dir;
  fs::path tmp = dir / "tmp";
  fs::path trash = dir / "home/.local/share/Trash";
  fs::path outside = dir / "outside";
  fs::path config = dir / "home/.config";

  LinuxTaskPaths paths() const {
    LinuxTaskPaths p;
    p.temp_root = tmp;
    p.trash = trash;
    p.config_home = config;
    return p;
  }
  // Fixes the wall clock alone; the other hooks keep their defaults unless a test sets them.
  static LinuxTaskHooks hooks() {
    LinuxTaskHooks h;
    h.unix_seconds = [] { return kNow; };
    return h;
  }
};

base::Instant far_deadline() { return base::monotonic_now() + std::chrono::hours(1); }

// Files at 25 and 23 hours lie on either side of the age limit, so the first goes and the second
// stays. Folders are kept even when their last file is removed.
TEST(TempClean, RemovesOnlyOldFilesOfThisUserAndFollowsNoLink) {
  Sandbox box;
  const std::int64_t old = kNow - 25 * kHour;
  write_file(box.tmp / "old.log", "x", old);
  write_file(box.tmp / "fresh.log", "x", kNow - 23 * kHour);
  write_file(box.tmp / "a/b/c/old.bin", "x", old);
  write_file(box.tmp / "a/new.bin", "x", kNow);
  write_file(box.outside / "target.txt", "keep me", old);
  write_file(box.outside / "dir/inner.txt", "keep me too", old);
  // Both link targets are 25 hours old and belong to this user, so a cleaner that went through a
  // link would delete them. Reading their text afterwards shows that it didn't.
  fs::create_symlink(box.outside / "target.txt", box.tmp / "link-to-old-file");
  fs::create_symlink(box.outside / "dir", box.tmp / "link-to-folder");
  ::mkfifo((box.tmp / "old.fifo").c_str(), 0600);

  // Another user's old file (only root can make one; CI runs as root).
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    write_file(box.tmp / "someone-else.txt", "theirs", old);
    // chown leaves the modification time alone, so the file is still 25 hours old and its owner is
    // the one thing that keeps it.
    ASSERT_EQ(::chown((box.tmp / "someone-else.txt").c_str(), 4242, 4242), 0);
  }

  auto backend = make_linux_task_backend(box.paths(), Sandbox::hooks());
  auto result = backend->temp_clean(far_deadline());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->out, "temp cleanup done");
  EXPECT_EQ(result->err, "");

  EXPECT_FALSE(exists_no_follow(box.tmp / "old.log"));
  EXPECT_FALSE(exists_no_follow(box.tmp / "a/b/c/old.bin"));
  EXPECT_TRUE(fs::is_directory(box.tmp / "a/b/c"));  // folders stay
  EXPECT_TRUE(fs::exists(box.tmp / "fresh.log"));
  EXPECT_TRUE(fs::exists(box.tmp / "a/new.bin"));
  EXPECT_TRUE(fs::is_symlink(box.tmp / "link-to-old-file"));
  EXPECT_TRUE(fs::is_symlink(box.tmp / "link-to-folder"));
  EXPECT_EQ(read_file(box.outside / "target.txt"), "keep me");
  EXPECT_EQ(read_file(box.outside / "dir/inner.txt"), "keep me too");
  EXPECT_TRUE(exists_no_follow(box.tmp / "old.fifo"));
  if (as_root) {
    EXPECT_EQ(read_file(box.tmp / "someone-else.txt"), "theirs");
  }
}

// These files get the default time kNow and so have age zero, yet all of them go: the age limit
// holds for the temp folder and not for the trash. The files and info folders themselves stay,
// empty. Links inside the trash are removed as entries while their targets keep their contents.
TEST(TempClean, EmptiesTheTrashWithoutFollowingLinks) {
  Sandbox box;
  fs::create_directories(box.tmp);
  write_file(box.trash / "files/report.pdf");
  write_file(box.trash / "files/folder/deep/notes.txt");
  write_file(box.trash / "info/report.pdf.trashinfo");
  write_file(box.trash / "info/folder.trashinfo");
  write_file(box.trash / "directorysizes");
  write_file(box.outside / "precious.txt", "precious");
  write_file(box.outside / "tree/leaf.txt", "leaf");
  fs::create_symlink(box.outside / "precious.txt", box.trash / "files/link-file");
  fs::create_symlink(box.outside / "tree", box.trash / "files/link-folder");

  auto result = make_linux_task_backend(box.paths(), Sandbox::hooks())->temp_clean(far_deadline());
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(fs::is_empty(box.trash / "files"));
  EXPECT_TRUE(fs::is_empty(box.trash / "info"));
  EXPECT_FALSE(fs::exists(box.trash / "directorysizes"));
  EXPECT_EQ(read_file(box.outside / "precious.txt"), "precious");
  EXPECT_EQ(read_file(box.outside / "tree/leaf.txt"), "leaf");
}

// Here the trash folder itself is the link. It is not opened, the file behind it survives, and the
// complaint in err is the sign that the step was skipped, as the result is still ok.
TEST(TempClean, TrashThatIsALinkIsLeftAlone) {
  Sandbox box;
  fs::create_directories(box.tmp);
  write_file(box.outside / "elsewhere/files/mine.txt", "mine");
  fs::create_directories(box.trash.parent_path());
  fs::create_symlink(box.outside / "elsewhere", box.trash);
  auto result = make_linux_task_backend(box.paths(), Sandbox::hooks())->temp_clean(far_deadline());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(read_file(box.outside / "elsewhere/files/mine.txt"), "mine");
  EXPECT_NE(result->err.find("cannot open"), std::string::npos) << result->err;
}

TEST(TempClean, StopsAtTheTimeLimit) {
  Sandbox box;
  write_file(box.tmp / "old.log", "x", kNow - 48 * kHour);
  write_file(box.trash / "files/report.pdf");
  LinuxTaskHooks hooks = Sandbox::hooks();
  const base::Instant deadline = base::Instant{} + std::chrono::seconds(60);
  // Now equals the deadline exactly, so reaching the limit already counts as being past it.
  // Nothing is removed in either place, and out still reads "temp cleanup done"; the early stop
  // shows in err.
  hooks.now = [deadline] { return deadline; };  // the limit has been reached before the first entry
  auto result = make_linux_task_backend(box.paths(), hooks)->temp_clean(deadline);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->out, "temp cleanup done");
  EXPECT_NE(result->err.find("stopped at the time limit"), std::string::npos);
  EXPECT_TRUE(fs::exists(box.tmp / "old.log"));
  EXPECT_TRUE(fs::exists(box.trash / "files/report.pdf"));
}

// Expects one locale for all the variables, with LANGUAGE as a fallback list from region to plain
// language: pt_PT:pt. A tag without a region gives a single entry, as in LANGUAGE=de.
TEST(SetDisplayLanguage, WritesTheUsersLocaleConf) {
  Sandbox box;
  LinuxTaskHooks hooks = Sandbox::hooks();
  std::vector<std::string> asked;
  hooks.locale_installed = [&](const std::string& locale) {
    asked.push_back(locale);
    return true;
  };
  auto backend = make_linux_task_backend(box.paths(), hooks);
  auto result = backend->set_display_language("pt-PT", far_deadline());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(read_file(box.config / "locale.conf"),
            "LANG=pt_PT.UTF-8\nLC_NUMERIC=pt_PT.UTF-8\nLC_TIME=pt_PT.UTF-8\nLC_MONETARY=pt_PT.UTF-8\n"
            "LC_PAPER=pt_PT.UTF-8\nLC_NAME=pt_PT.UTF-8\nLC_ADDRESS=pt_PT.UTF-8\nLC_TELEPHONE=pt_PT.UTF-8\n"
            "LC_MEASUREMENT=pt_PT.UTF-8\nLANGUAGE=pt_PT:pt\n");
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(fs::exists(box.config / "locale.tmp"));
  EXPECT_TRUE(result->out.starts_with("language set to pt-PT (sign-out applies it)\n")) << result->out;
  EXPECT_NE(result->out.find("system-wide language was left unchanged"), std::string::npos);
  EXPECT_EQ(result->err, "");
  EXPECT_EQ(asked, std::vector<std::string>{"pt_PT.UTF-8"});

  // A second language replaces the whole file; a missing language pack is reported.
  hooks.locale_installed = [](const std::string&) { return false; };
  result = make_linux_task_backend(box.paths(), hooks)->set_display_language("de", far_deadline());
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(read_file(box.config / "locale.conf").starts_with("LANG=de.UTF-8\n"));
  EXPECT_TRUE(read_file(box.config / "locale.conf").ends_with("LANGUAGE=de\n"));
  EXPECT_NE(result->err.find("de.UTF-8 locale is not installed"), std::string::npos);
}

TEST(SetDisplayLanguage, AFolderThatCannotBeWrittenIsReportedNotClaimed) {
  Sandbox box;
  // Puts a regular file at the path of the config folder, so nothing can be created below it. This
  // works for root too, whom folder permissions would not hold back.
  write_file(box.config, "a file where the folder should be");
  auto result = make_linux_task_backend(box.paths(), Sandbox::hooks())->set_display_language("en-US", far_deadline());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->out, "");
  EXPECT_FALSE(result->err.empty());
}

// Language becomes lower case and region upper case, so en-us gives en_US. Script and variant
// parts are dropped: zh-Hant-TW gives zh_TW, sr-Latn gives sr without a region, and ca-ES-valencia
// gives ca_ES. A numeric region such as 419 is kept.
TEST(SetDisplayLanguage, TagToPosixLocale) {
  const std::map<std::string, std::string> cases = {
      {"pt-PT", "pt_PT.UTF-8"}, {"en-us", "en_US.UTF-8"},      {"zh-Hant-TW", "zh_TW.UTF-8"},
      {"DE", "de.UTF-8"},       {"es-419", "es_419.UTF-8"},     {"sr-Latn", "sr.UTF-8"},
      {"ca-ES-valencia", "ca_ES.UTF-8"}, {"fil-PH", "fil_PH.UTF-8"},
  };
  for (const auto& [tag, locale] : cases) EXPECT_EQ(posix_locale_for(tag), locale) << tag;
}

TEST(SystemInfo, DisksSystemAndMemoryFromTheirFiles) {
  Sandbox box;
  // One line for each kind of mount that needs a decision. The mount table writes a space in a
  // path as \040, which must be turned back before the space hook is asked. A line with too few
  // fields is passed over without a complaint.
  write_file(box.dir / "mounts",
             "proc /proc proc rw,nosuid 0 0\n"
             "/dev/sda1 / ext4 rw,relatime 0 0\n"
             "tmpfs /tmp tmpfs rw 0 0\n"
             "/dev/sdb1 /media/backup\\040disk ext4 rw 0 0\n"
             "/dev/sda1 /var/lib/bound ext4 rw 0 0\n"
             "server:/export /mnt/share nfs4 rw 0 0\n"
             "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
             "garbage\n");
  write_file(box.dir / "os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  // 3670016 kB divided by 1048576 is 3.5, the expected figure. MemFree would give about 1.0, so
  // the test can tell which of the two lines was read.
  write_file(box.dir / "meminfo", "MemTotal:       16384000 kB\nMemFree:         1000000 kB\nMemAvailable:    3670016 kB\n");
  LinuxTaskPaths paths = box.paths();
  paths.mounts = box.dir / "mounts";
  // The first path doesn't exist, so the second must be tried.
  paths.os_release = {box.dir / "missing-os-release", box.dir / "os-release"};
  paths.meminfo = box.dir / "meminfo";
  std::vector<std::string> asked;
  LinuxTaskHooks hooks = Sandbox::hooks();
  constexpr std::uint64_t kGiB = 1ull << 30;
  hooks.space = [&](const std::string& mount) -> std::optional<FsSpace> {
    asked.push_back(mount);
    // Both mounts report the same third value, 1, and the output lists just the first of them, so
    // one disk isn't shown twice. 10.25 is exact in binary and must print as 10.2, not 10.3.
    if (mount == "/" || mount == "/var/lib/bound") return FsSpace{kGiB * 41 / 4, kGiB * 40, 1};  // 10.25 GiB used
    if (mount == "/media/backup disk") return FsSpace{kGiB, kGiB / 2, 2};
    return std::nullopt;
  };
  hooks.kernel_release = [] { return std::string("6.1.0-test-amd64"); };
  auto result = make_linux_task_backend(paths, hooks)->system_info(far_deadline());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->out,
            "[{\"Name\":\"/\",\"UsedGB\":10.2,\"FreeGB\":40.0},{\"Name\":\"/media/backup disk\",\"UsedGB\":1.0,"
            "\"FreeGB\":0.5}]\nDebian GNU/Linux 12 (bookworm) 6.1.0-test-amd64\nRAM free GB: 3.5");
  EXPECT_EQ(result->err, "");
  // Kernel interfaces, memory and network file systems are never asked (a dead server would hang).
  EXPECT_EQ(asked, (std::vector<std::string>{"/", "/media/backup disk", "/var/lib/bound"}));

  // One disk is an object, not an array; no os-release gives "Linux"; no meminfo is a complaint.
  write_file(box.dir / "mounts", "/dev/sda1 / ext4 rw 0 0\n");
  paths.os_release = {box.dir / "missing-os-release"};
  paths.meminfo = box.dir / "missing-meminfo";
  // The backend is made anew so that it gets the changed paths. With a single mount left, the hook
  // answers for "/" alone.
  result = make_linux_task_backend(paths, hooks)->system_info(far_deadline());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->out, "{\"Name\":\"/\",\"UsedGB\":10.2,\"FreeGB\":40.0}\nLinux 6.1.0-test-amd64\nRAM free GB: unknown");
  EXPECT_NE(result->err.find("available memory"), std::string::npos);
}

// Uses default paths and hooks, so the values differ between machines and just the form of the
// three lines is checked. If a line is missing, getline leaves its string empty and the check for
// it fails.
TEST(SystemInfo, RealMachineAnswersInItsShape) {
  auto result = make_linux_task_backend()->system_info(far_deadline());
  ASSERT_TRUE(result.ok());
  std::istringstream lines(result->out);
  std::string drives, system, memory;
  std::getline(lines, drives);
  std::getline(lines, system);
  std::getline(lines, memory);
  EXPECT_TRUE(drives.starts_with("{") || drives.starts_with("[")) << drives;
  EXPECT_FALSE(system.empty());
  EXPECT_TRUE(memory.starts_with("RAM free GB: ")) << memory;
}

}  // namespace
}  // namespace agent
