/*
 * Checks path arithmetic and the file and folder operations built on it. The path tests work on
 * text, with only makeAbsolute looking at the working directory, while the fixture's tests work on
 * disk in a folder of their own. A Path is turned into a File or Directory, and each of these
 * answers exists only for its own kind. Failures on disk come back as false, a size of 0, a bad
 * stream or an empty list.
 */
#include "host/core/Filesystem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace Ostrelan::Filesystem;

namespace
{
	// A fresh folder per test under the build tree, removed afterwards.
	class FilesystemTest : public ::testing::Test
	{
	protected:
		// The test name and process id in the folder name keep parallel runs apart. Removing the
		// folder first clears what an aborted run with the same id may have left.
		void SetUp() override
		{
			const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
			m_root = std::string(OSTRELAN_BINARY_DIR) + "/test_tmp/filesystem_" + info->name() + "_" + std::to_string(::getpid());
			std::filesystem::remove_all(m_root);
			std::filesystem::create_directories(m_root);
		}
		void TearDown() override { std::filesystem::remove_all(m_root); }

		// The stream closes when the function returns, so the content is in the file before the
		// caller asks for its size. The parent folder must exist.
		void write(const Path& p, const std::string& content)
		{
			auto out = p.asFile().openForWriting();
			out << content;
		}

		std::string m_root;
	};
}

TEST(FilesystemPath, JoinFollowsTheUsualRules)
{
	struct Case
	{
		Path lhs, rhs;
		std::string joined;
	};
	// A separator is added only where one is needed: "a/" and "b" give one slash, and an empty
	// side gives none.
	const Case cases[] = {
		{"a", "b", "a/b"},
		{"a/", "b", "a/b"},
		{"/x/y", "z.raw", "/x/y/z.raw"},
		{"", "b", "b"},
		{"a", "", "a"},
		{"a", "/abs", "/abs"},  // an absolute right-hand side replaces the left
		{"a", "b/c", "a/b/c"},
	};
	for (const auto& c : cases)
		EXPECT_EQ((c.lhs / c.rhs).string(), c.joined) << c.lhs.string() << " / " << c.rhs.string();
	EXPECT_EQ((Path("a") / "b" / "c").string(), "a/b/c");
}

TEST(FilesystemPath, RelativeAndAbsolute)
{
	EXPECT_TRUE(Path("a/b").isRelative());
	EXPECT_TRUE(Path("./a").isRelative());
	EXPECT_TRUE(Path("").isRelative());
	EXPECT_FALSE(Path("/a").isRelative());

	const std::string cwd = std::filesystem::current_path().string();
	// The "." is dropped and "b/.." cancels out, which leaves a/c below the working directory.
	EXPECT_EQ(Path("a/./b/../c").makeAbsolute().string(), cwd + "/a/c");
	EXPECT_EQ(Path("/x/y/").makeAbsolute().string(), "/x/y");
	EXPECT_FALSE(Path("a").makeAbsolute().isRelative());
	// Nothing to resolve: an empty setting must not silently turn into the working directory.
	EXPECT_EQ(Path("").makeAbsolute().string(), "");
}

TEST(FilesystemPath, FullExtension)
{
	// The extension starts at the first dot of the last path component, not counting a leading
	// one: "vol.nii.gz" gives "nii.gz" and ".config.xml" gives "xml". The dot in "dir.v2" belongs
	// to a folder and does not count.
	const std::pair<const char*, const char*> cases[] = {
		{"geometry.dat", "dat"},  {"/d/vol.nii.gz", "nii.gz"}, {"dir.v2/file", ""}, {"noext", ""},
		{"/home/.config", ""},    {"/home/.config.xml", "xml"}, {"a.", ""},         {"", ""},
	};
	for (const auto& [path, ext] : cases)
		EXPECT_EQ(Path(path).fullExtension(), ext) << path;
}

TEST(FilesystemPath, Comparison)
{
	EXPECT_EQ(Path("a/b"), Path(std::string("a/b")));
	EXPECT_NE(Path("a/b"), Path("a/c"));
	EXPECT_LT(Path("a/b"), Path("a/c"));
}

TEST_F(FilesystemTest, FilesAndFolders)
{
	const Path root(m_root);
	const Path nested = root / "x" / "y" / "z";
	EXPECT_FALSE(nested.exists());
	EXPECT_TRUE(createDirectories(nested));
	EXPECT_TRUE(nested.exists());
	EXPECT_TRUE(createDirectories(nested));  // already there is fine
	EXPECT_TRUE(nested.asDirectory().exists());
	EXPECT_FALSE(nested.asFile().exists());  // a folder is not a file

	const File f = (nested / "data.bin").asFile();
	EXPECT_FALSE(f.exists());
	// A missing file has size 0 and is no error, so only exists tells it from an empty one.
	EXPECT_EQ(f.size(), 0u);
	write(f.path(), std::string("0123456789"));
	EXPECT_TRUE(f.exists());
	EXPECT_EQ(f.size(), 10u);
	write(f.path(), std::string("abc"));  // writing truncates
	EXPECT_EQ(f.size(), 3u);
	auto in = f.openForReading();
	ASSERT_TRUE(in.good());
	std::string text;
	in >> text;
	EXPECT_EQ(text, "abc");

	EXPECT_FALSE(File(root / "missing").openForReading().good());
	// A file stands where a folder is wanted: cannot be created, and says so.
	EXPECT_FALSE(createDirectories(f.path() / "sub"));
	// An empty path names no folder and is refused.
	EXPECT_FALSE(createDirectories(Path()));
}

TEST_F(FilesystemTest, DirectoryCreate)
{
	const Directory one(Path(m_root) / "one");
	EXPECT_TRUE(one.create());
	EXPECT_TRUE(one.exists());
	const Directory deep(Path(m_root) / "p" / "q");
	EXPECT_FALSE(deep.create());  // the parent is missing
	EXPECT_TRUE(deep.createRecursive());
	EXPECT_TRUE(deep.exists());
}

TEST_F(FilesystemTest, ScanListsFilesAsSortedFullPaths)
{
	const Path root(m_root);
	// Written out of order, so the sorting is visible. "raw.0001" contains the word but must not
	// match "*.raw" below.
	for (const char* name : {"b.raw", "a.raw", "c.txt", "raw.0001"})
		write(root / name, "x");
	createDirectories(root / "sub.raw");  // folders are not listed

	// The empty pattern lets every file through, and the order given as 1 sorts ascending.
	const auto all = Directory::scan(Directory(root), "", 1);
	const std::vector<Path> expected{root / "a.raw", root / "b.raw", root / "c.txt", root / "raw.0001"};
	EXPECT_EQ(all, expected);

	const auto raw = Directory::scan(Directory(root), "*.raw", Directory::Descending);
	const std::vector<Path> expectedRaw{root / "b.raw", root / "a.raw"};
	EXPECT_EQ(raw, expectedRaw);

	// Scanning a missing folder gives an empty list and does not throw.
	EXPECT_TRUE(Directory::scan(Directory(root / "missing")).empty());
}
