// The file helpers of the logging classes, on real files in the test's home. The helpers answer their
// failure, so EXPECT_FALSE on one means it succeeded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <variant>
#include <vector>

#include "Platform/FileSystem.h"
#include "tests/support/TemporaryHome.h"

namespace {

using platform::appendingPathComponent;

// Truncates whatever is at the path, so a test can call it twice on one name. The mode counts only
// when the file is created, and the umask still narrows it, so a test that needs exact bits
// follows up with chmod. A failed ASSERT leaves only this helper: the calling test is marked
// failed but runs on.
void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ::close(fd);
}

// Uses lstat, so for a link the answer is about the link and not its target. The mask drops the
// file type and keeps the permission bits along with set-user-ID, set-group-ID and sticky, which
// is how 02751 can be compared whole.
mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Gives each test a scratch directory named after the running test, so file names such as "file"
// or "link" can recur between tests. Paths are built with at(), which joins plainly and leaves
// doubled or trailing slashes in a name as they are for the code under test.
class FileSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = kavex::test::makeScratchDirectory(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(FileSystemTest, ItemKindFollowsLinks) {
  writeFile(at("file"), "x");
  // A relative target is resolved from the link's own folder, so "file" here means the one in the
  // scratch directory.
  ASSERT_EQ(::symlink("file", at("link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", at("dangling").c_str()), 0);
  EXPECT_EQ(platform::itemKind(dir_), platform::ItemKind::Directory);
  EXPECT_EQ(platform::itemKind(at("file")), platform::ItemKind::Other);
  EXPECT_EQ(platform::itemKind(at("link")), platform::ItemKind::Other);
  // A link is judged by what it leads to, so one that leads nowhere counts as no item at all, the
  // same answer as for a name that was never made.
  EXPECT_EQ(platform::itemKind(at("dangling")), platform::ItemKind::None);
  EXPECT_EQ(platform::itemKind(at("nothing")), platform::ItemKind::None);
}

TEST_F(FileSystemTest, ContentsOfDirectoryListsNamesOrAbsent) {
  writeFile(at("a.log"), "");
  writeFile(at("b.log"), "");
  ASSERT_FALSE(platform::createDirectory(at("sub"), false));
  auto names = platform::contentsOfDirectory(dir_);
  ASSERT_TRUE(names);
  // Directory order is up to the file system, so the names are sorted before they are compared.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a.log", "b.log", "sub"}));
  // An empty folder gives an empty list, while a missing one gives no list. Callers can tell the
  // two apart only while this difference holds.
  EXPECT_EQ(platform::contentsOfDirectory(at("sub")), std::vector<std::string>{});
  EXPECT_EQ(platform::contentsOfDirectory(at("missing")), std::nullopt);
  EXPECT_EQ(platform::contentsOfDirectory(at("a.log")),
            std::nullopt);  // a plain file where a folder should be
}

TEST_F(FileSystemTest, ContentsOfUnreadableDirectoryIsAbsent) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  ASSERT_FALSE(platform::createDirectory(at("closed"), false));
  ::chmod(at("closed").c_str(), 0);
  // Mode 0 refuses reading even to the owner, and the answer must be absent, not an empty list.
  // The mode is put back afterwards so the folder can be opened again.
  EXPECT_EQ(platform::contentsOfDirectory(at("closed")), std::nullopt);
  ::chmod(at("closed").c_str(), 0755);
}

TEST_F(FileSystemTest, RemoveItemRemovesTreesAndLinksButNotLinkTargets) {
  ASSERT_FALSE(platform::createDirectory(at("tree/a/b"), true));
  writeFile(at("tree/a/b/deep"), "x");
  writeFile(at("tree/top"), "x");
  ASSERT_FALSE(platform::createDirectory(at("kept"), false));
  writeFile(at("kept/inside"), "x");
  // The link sits inside the tree and points at a folder outside it. A removal that descended
  // through it would delete kept/inside, which is checked below.
  ASSERT_EQ(::symlink(at("kept").c_str(), at("tree/link-to-kept").c_str()), 0);

  EXPECT_FALSE(platform::removeItem(at("tree")));
  EXPECT_EQ(platform::itemKind(at("tree")), platform::ItemKind::None);
  EXPECT_EQ(platform::itemKind(at("kept/inside")), platform::ItemKind::Other);

  // The tree is already gone, so a second removal must fail, with the errno value as its code and
  // the quoted path in its description.
  const auto missing = platform::removeItem(at("tree"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, ENOENT);
  EXPECT_EQ(missing->description, "Could not remove \"" + at("tree") + "\": No such file or directory");
}

TEST_F(FileSystemTest, CopyItemCopiesContentsAndModeButNeverOverwrites) {
  // The chmod that follows sets 0640 exactly. Under a umask of 077 the open alone would leave
  // 0600, and the mode check on the copy would fail.
  writeFile(at("source"), "line one\nline two\n", 0640);
  ::chmod(at("source").c_str(), 0640);
  EXPECT_FALSE(platform::copyItem(at("source"), at("copy")));
  EXPECT_EQ(platform::readFileBounded(at("copy"), 1024), "line one\nline two\n");
  EXPECT_EQ(modeOf(at("copy")), 0640U);

  writeFile(at("existing"), "precious");
  const auto refused = platform::copyItem(at("source"), at("existing"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, EEXIST);
  EXPECT_EQ(platform::readFileBounded(at("existing"), 1024), "precious");

  // The link dangles, so a copy that followed it would create "elsewhere". The check after the
  // copy shows that nothing was made there.
  ASSERT_EQ(::symlink(at("elsewhere").c_str(), at("trap").c_str()), 0);
  EXPECT_TRUE(platform::copyItem(at("source"), at("trap")));  // a link at the destination is not followed
  EXPECT_EQ(platform::itemKind(at("elsewhere")), platform::ItemKind::None);

  EXPECT_TRUE(platform::copyItem(at("source"), at("no-folder/copy")));
  EXPECT_TRUE(platform::copyItem(at("missing"), at("copy2")));
  // A folder is no valid source here, and the refusal must come without leaving an empty copy3
  // behind.
  EXPECT_TRUE(platform::copyItem(dir_, at("copy3")));
  EXPECT_EQ(platform::itemKind(at("copy3")), platform::ItemKind::None);
  // Opening a FIFO for reading normally blocks until someone opens it for writing, so a plain open
  // of the source would hang this test.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(platform::copyItem(at("fifo"), at("copy4")));  // at once, without waiting for a writer
  EXPECT_EQ(platform::itemKind(at("copy4")), platform::ItemKind::None);
}

TEST_F(FileSystemTest, RemoveFileAndIsRegularFileLeaveEverythingButFilesAlone) {
  ASSERT_FALSE(platform::createDirectory(at("folder"), false));
  writeFile(at("folder/inside"), "x");
  writeFile(at("file"), "x");
  ASSERT_EQ(::symlink(at("file").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);

  EXPECT_TRUE(platform::isRegularFile(at("file")));
  EXPECT_TRUE(platform::regularFileCreationTime(at("file")));
  // The link leads to a regular file and is still refused: these two calls judge the item at the
  // path itself, unlike itemKind, which follows links.
  for (const char* other : {"folder", "link", "fifo", "missing"}) {
    EXPECT_FALSE(platform::isRegularFile(at(other)));
    EXPECT_FALSE(platform::regularFileCreationTime(at(other))) << other;
  }
  // The folder holds a file, so the check on folder/inside also shows that nothing was deleted
  // before the refusal.
  EXPECT_TRUE(platform::removeFile(at("folder")));
  EXPECT_EQ(platform::itemKind(at("folder/inside")), platform::ItemKind::Other);
  // Removing the link succeeds and must leave its target, which the next check still finds as a
  // regular file.
  EXPECT_FALSE(platform::removeFile(at("link")));
  EXPECT_TRUE(platform::isRegularFile(at("file")));
  EXPECT_FALSE(platform::removeFile(at("file")));
  EXPECT_EQ(platform::itemKind(at("file")), platform::ItemKind::None);
}

TEST_F(FileSystemTest, CreateDirectoryWithAndWithoutParents) {
  // The umask belongs to the whole process and shapes the modes of new folders. Fixing it at 022
  // makes the 0755 expected below independent of the environment, and the old value is restored at
  // the end.
  const mode_t previous = ::umask(022);
  // Neither x nor x/y exists yet, so without parents this has to fail.
  EXPECT_TRUE(platform::createDirectory(at("x/y/z"), false));
  EXPECT_FALSE(platform::createDirectory(at("x/y/z"), true));
  EXPECT_EQ(platform::itemKind(at("x/y/z")), platform::ItemKind::Directory);
  EXPECT_EQ(modeOf(at("x/y")), 0755U);
  EXPECT_FALSE(platform::createDirectory(at("x/y/z"), true));  // already there: fine with parents
  EXPECT_FALSE(platform::createDirectory(at("x/y/z2/"), true));
  EXPECT_TRUE(platform::createDirectory(at("x"), false));  // already there: an error without
  writeFile(at("plain"), "");
  // With parents, an existing item is accepted only if it is a folder; a plain file at the path is
  // still an error.
  EXPECT_TRUE(platform::createDirectory(at("plain"), true));
  // Here the file stands in the middle of the path, which is reported as ENOTDIR.
  const auto blocked = platform::createDirectory(at("plain/below"), true);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->code, ENOTDIR);
  EXPECT_TRUE(platform::createDirectory("", true));
  ::umask(previous);
}

// A private folder takes its mode, trailing slash or not, while the parents made for it keep the usual one.
TEST_F(FileSystemTest, APrivateDirectoryIsTheOwnersAloneAndItsParentsAreNot) {
  const mode_t previous = ::umask(022);
  EXPECT_FALSE(platform::createDirectory(at("made/for/private"), true, platform::kPrivateDirectoryMode));
  // The trailing slashes must not hide which folder is the last one. If "slashed" were taken for a
  // parent of an empty name, it would get 0755 in place of 0700.
  EXPECT_FALSE(platform::createDirectory(at("made/for/slashed//"), true, platform::kPrivateDirectoryMode));
  ::umask(previous);
  EXPECT_EQ(modeOf(at("made")), 0755U);
  EXPECT_EQ(modeOf(at("made/for")), 0755U);
  EXPECT_EQ(modeOf(at("made/for/private")), 0700U);
  EXPECT_EQ(modeOf(at("made/for/slashed")), 0700U);
}

// Narrowing takes the group's and others' bits from a directory, and touches nothing else: not what a link
// at the path leads to, not a file, not a directory that is narrow already.
TEST_F(FileSystemTest, RestrictDirectoryToOwnerNarrowsOnlyTheDirectoryItself) {
  // Each narrowed value is the mode with 077 cleared: 02751 becomes 02700, keeping set-group-ID,
  // and 0500 stays 0500, so the owner gains no bits either.
  const struct {
    const char* name;
    mode_t mode;
    mode_t narrowed;
  } directories[] = {{"wide", 0755, 0700},
                     {"group", 0770, 0700},
                     {"odd", 02751, 02700},
                     {"narrow", 0700, 0700},
                     {"closed", 0500, 0500}};
  for (const auto& d : directories) {
    ASSERT_EQ(::mkdir(at(d.name).c_str(), 0700), 0);
    // mkdir's mode is subject to the umask, so chmod sets the exact starting bits.
    ASSERT_EQ(::chmod(at(d.name).c_str(), d.mode), 0);
    EXPECT_FALSE(platform::restrictDirectoryToOwner(at(d.name))) << d.name;
    EXPECT_EQ(modeOf(at(d.name)), d.narrowed) << d.name;
  }
  ASSERT_EQ(::mkdir(at("target").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(at("target").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("target", at("link").c_str()), 0);
  writeFile(at("file"), "", 0644);
  ASSERT_EQ(::chmod(at("file").c_str(), 0644), 0);
  // All three report success, even the missing path: having nothing to narrow is not an error. The
  // modes checked below show that the link's target and the file kept their bits.
  for (const char* leftAlone : {"link", "file", "missing"})
    EXPECT_FALSE(platform::restrictDirectoryToOwner(at(leftAlone))) << leftAlone;
  EXPECT_EQ(modeOf(at("target")), 0755U);
  EXPECT_EQ(modeOf(at("file")), 0644U);
}

TEST_F(FileSystemTest, WriteFileAtomicallyReplacesWholeAndNeverFollowsLinks) {
  // The old text is longer than the new on purpose. Writing "new" over its start without
  // truncating would leave "new contents that are longer".
  writeFile(at("target"), "old contents that are longer");
  struct stat before {};
  ::stat(at("target").c_str(), &before);
  EXPECT_FALSE(platform::writeFileAtomically(at("target"), "new"));
  EXPECT_EQ(platform::readFileBounded(at("target"), 1024), "new");
  struct stat after {};
  ::stat(at("target").c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed in, not rewritten in place
  // The replaced file was created with 0644, so 0600 shows that the mode comes from the write and
  // not from the old file.
  EXPECT_EQ(modeOf(at("target")), 0600U);

  writeFile(at("victim"), "untouched");
  ASSERT_EQ(::symlink(at("victim").c_str(), at("linked").c_str()), 0);
  // The rename replaces the link itself, so "linked" now holds the text and the file it pointed to
  // is unchanged.
  EXPECT_FALSE(platform::writeFileAtomically(at("linked"), "replaced"));
  EXPECT_EQ(platform::readFileBounded(at("victim"), 1024), "untouched");
  EXPECT_EQ(platform::readFileBounded(at("linked"), 1024), "replaced");
  EXPECT_EQ(modeOf(at("linked")) & S_IFMT, 0U);

  EXPECT_TRUE(platform::writeFileAtomically(at("no-folder/file"), "x"));
  auto names = platform::contentsOfDirectory(dir_);
  ASSERT_TRUE(names);
  // The three are target, victim and linked. The failed write into no-folder must not add a
  // fourth.
  EXPECT_EQ(names->size(), 3U) << "no temporary file left behind";
}

// For a shared folder: whatever someone else put at the path stops the write, and nothing lands elsewhere.
TEST_F(FileSystemTest, WriteOwnFileAtomicallyRefusesWhatIsNotTheUsersOwnFile) {
  writeFile(at("own"), "old");
  EXPECT_FALSE(platform::writeOwnFileAtomically(at("own"), "new"));
  EXPECT_EQ(platform::readFileBounded(at("own"), 1024), "new");
  EXPECT_EQ(modeOf(at("own")), 0600U);

  writeFile(at("victim"), "untouched");
  ASSERT_EQ(::symlink(at("victim").c_str(), at("planted-link").c_str()), 0);
  // Following this link would create "nowhere", so its absence below shows that the refusal came
  // before anything was written through it.
  ASSERT_EQ(::symlink(at("nowhere").c_str(), at("dangling-link").c_str()), 0);
  ASSERT_EQ(::mkdir(at("planted-folder").c_str(), 0755), 0);
  // Unlike writeFileAtomically, which replaces a link, this variant must refuse links, dangling
  // ones included, as well as folders.
  for (const char* planted : {"planted-link", "dangling-link", "planted-folder"}) {
    EXPECT_TRUE(platform::writeOwnFileAtomically(at(planted), "secret")) << planted;
  }
  EXPECT_EQ(platform::readFileBounded(at("victim"), 1024), "untouched");
  EXPECT_EQ(platform::itemKind(at("nowhere")), platform::ItemKind::None);

  if (::geteuid() == 0) {  // only root can hand a file to another user
    writeFile(at("others"), "theirs");
    ASSERT_EQ(::chown(at("others").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(platform::writeOwnFileAtomically(at("others"), "secret"));
    EXPECT_EQ(platform::readFileBounded(at("others"), 1024), "theirs");
  }
  auto names = platform::contentsOfDirectory(dir_);
  ASSERT_TRUE(names);
  // No name this test creates has a dot, so a name with one counts as a leftover. A fixed total
  // would not do, because "others" exists only when running as root. Keep dots out of names added
  // here.
  EXPECT_EQ(std::count_if(names->begin(), names->end(),
                          [](const std::string& name) { return name.find('.') != std::string::npos; }),
            0)
      << "no temporary file left behind";
}

TEST_F(FileSystemTest, ReadFileBoundedRefusesLargeSpecialAndMissingFiles) {
  writeFile(at("ten"), "0123456789");
  // The limit is inclusive: ten bytes fit a limit of 10. With a limit of 9 the read is refused
  // whole, not cut short.
  EXPECT_EQ(platform::readFileBounded(at("ten"), 10), "0123456789");
  EXPECT_EQ(platform::readFileBounded(at("ten"), 9), std::nullopt);
  writeFile(at("empty"), "");
  // An empty file reads as an empty string, which is distinct from the absent value given for a
  // file that cannot be read.
  EXPECT_EQ(platform::readFileBounded(at("empty"), 10), "");
  EXPECT_EQ(platform::readFileBounded(at("missing"), 10), std::nullopt);
  EXPECT_EQ(platform::readFileBounded(dir_, 10), std::nullopt);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(platform::readFileBounded(at("fifo"), 10), std::nullopt);  // and does not block on it

  // Why, where a caller must tell a missing file from one it cannot take.
  const auto failure = [](const std::variant<std::string, platform::Error>& read) {
    // Turns a successful read into 0, which is no errno value, so success and each cause of
    // failure can be compared in the same way.
    return std::holds_alternative<platform::Error>(read) ? std::get<platform::Error>(read).code : 0;
  };
  EXPECT_EQ(failure(platform::readFileWithin(at("ten"), 10)), 0);
  EXPECT_EQ(failure(platform::readFileWithin(at("ten"), 9)), EFBIG);
  EXPECT_EQ(failure(platform::readFileWithin(at("missing"), 10)), ENOENT);
  // Folders and FIFOs share EINVAL, so this code says that the item is not a readable file but not
  // which kind it is.
  EXPECT_EQ(failure(platform::readFileWithin(dir_, 10)), EINVAL);
  EXPECT_EQ(failure(platform::readFileWithin(at("fifo"), 10)), EINVAL);
}

// An open file loses its name when it is deleted alone or with its folder, and keeps one while another link
// or a rename leaves it somewhere.
TEST_F(FileSystemTest, HasNameFollowsDeletionsOfAnOpenFile) {
  const std::string folder = at("named");
  ASSERT_FALSE(platform::createDirectory(folder, false));
  const std::string path = folder + "/open.log";
  writeFile(path, "line\n");
  // The descriptor stays open through all the steps below, and hasName is asked about it and not
  // about a path. The file's link count goes from 1 to 2 with the link, back to 1 with the unlink,
  // stays 1 over the rename and reaches 0 on removal.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(platform::hasName(fd));
  ASSERT_EQ(::link(path.c_str(), (folder + "/second name").c_str()), 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(platform::hasName(fd)) << "still reachable through its other link";
  ASSERT_EQ(::rename((folder + "/second name").c_str(), at("moved.log").c_str()), 0);
  EXPECT_TRUE(platform::hasName(fd)) << "moved, not deleted";
  ASSERT_FALSE(platform::removeItem(at("moved.log")));
  EXPECT_FALSE(platform::hasName(fd));
  ::close(fd);

  // The folder is still there and the old name is free, so this creates a new file, unrelated to
  // the one deleted above.
  writeFile(path, "line\n");
  const int again = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(again, 0);
  ASSERT_FALSE(platform::removeItem(folder));
  EXPECT_FALSE(platform::hasName(again)) << "deleted with its folder";
  ::close(again);
}

// Slashes where the two parts meet collapse to one, so "/a//" and "/b" give "/a/b". An empty base
// adds no slash, which keeps a relative path relative, while the base "/" keeps its own. Slashes
// and spaces inside the component pass through unchanged.
TEST(FileSystemPathTest, AppendingPathComponentJoinsWithOneSlash) {
  struct Case {
    const char* base;
    const char* component;
    const char* joined;
  } cases[] = {
      {"/a", "b", "/a/b"},
      {"/a/", "b", "/a/b"},
      {"/a//", "/b", "/a/b"},
      {"/", "b", "/b"},
      {"", "b", "b"},
      {"a", "b/c", "a/b/c"},
      {"/a", "Kavex Palisto/x.conf", "/a/Kavex Palisto/x.conf"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(appendingPathComponent(c.base, c.component), c.joined) << c.base << " + " << c.component;
}

}  // namespace
