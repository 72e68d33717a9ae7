/*
 * Checks that packed, enciphered resources come back byte for byte, that queries find the right
 * repository and entry, and that the packer tool rejects bad input. A query goes either straight
 * to a repository or through Resource::query(), which picks the repository by name and hands it
 * the rest of the path. The announced repositories are state shared by the whole process, so the
 * tests use different repository names, and a repository withdraws itself when it is destroyed at
 * the end of its test.
 */
#include "host/core/Log.h"
#include "host/core/Resource.h"
#include "host/core/MonoCypher.h"
#include "host/core/PackedRepository.h"
#include "tests/support/testplugin/TestResources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace Ostrelan;

namespace ResourceTest
{
	using Ostrelan::Resource::PackedRepository;

	namespace
	{
		// Reads in binary, so that no byte is translated before the comparison. EXPECT is used
		// because ASSERT cannot stand in a function that returns a value; an unreadable file
		// therefore gives an empty string plus a recorded failure.
		std::string sourceFile(const std::string& entry)
		{
			const std::string path = std::string(OSTRELAN_TEST_DATA_DIR) + "/../support/testplugin/resources/" + entry;
			std::ifstream in(path, std::ios::binary);
			EXPECT_TRUE(in.good()) << path;
			return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		}

		// The size is passed along, so zero bytes inside the buffer do not cut the text short.
		std::string text(const ByteBuffer& b) { return std::string(b.data(), b.size()); }

		// Must be the key the table was enciphered with: one differing bit is enough to make a
		// query fail, as the wrong-key test shows.
		Cryptography::Key buildKey() { return Cryptography::parseKeyHex(OSTRELAN_RESOURCE_KEY_HEX); }

		/// A repository with fixed contents, for routing tests.
		class FixedRepository : public Resource::Repository
		{
		public:
			FixedRepository(std::string name, std::map<std::string, std::string, std::less<>> entries)
				: m_name(std::move(name))
				, m_entries(std::move(entries))
			{
			}
			std::string name() const override { return m_name; }
			bool contains(std::string_view name) const override { return m_entries.find(name) != m_entries.end(); }
			std::optional<ByteBuffer> query(std::string_view name) const override
			{
				const auto it = m_entries.find(name);
				if (it == m_entries.end())
					return std::nullopt;
				// The view points into the map's own string; the copy gives the caller bytes that
				// do not depend on this repository.
				return ByteBufferView(it->second.data(), it->second.size()).copy();
			}

		private:
			std::string m_name;
			// std::less<> lets find() take a string_view directly; with the default comparator
			// contains() and query() would not compile.
			std::map<std::string, std::string, std::less<>> m_entries;
		};

		/// A copy of the packed table whose bytes the test may alter.
		struct AlterableTable
		{
			// These strings own the storage that the entries point into, so neither vector may
			// grow, and no string may change its length, once the table is built.
			std::vector<std::string> names, bytes;
			std::vector<Resource::PackedEntry> entries;
			Resource::PackedTable table{};

			// Works in two passes: all strings are stored first and pointers are taken only
			// afterwards. Taken in one pass, they could dangle, since a growing vector moves its
			// strings and a short string carries its characters inside itself.
			explicit AlterableTable(const Resource::PackedTable& source)
			{
				for (size_t i = 0; i < source.count; ++i)
				{
					names.emplace_back(source.entries[i].name);
					bytes.emplace_back(source.entries[i].data, source.entries[i].size);
				}
				for (size_t i = 0; i < names.size(); ++i)
					entries.push_back({names[i].c_str(), bytes[i].data(), bytes[i].size()});
				table = {entries.data(), entries.size()};
			}
			// Gives a reference for changes in place, which the table sees at once because it
			// points to the same bytes.
			std::string& bytesOf(const std::string& name)
			{
				for (size_t i = 0; i < names.size(); ++i)
					if (names[i] == name)
						return bytes[i];
				// A misspelt entry name ends the test here instead of leaving the table unaltered.
				throw std::out_of_range(name);
			}
		};
	}

	TEST(PackedResources, ServedByteIdenticalThroughTheRouting)
	{
		// Ties the table to the three names in the loop below: an entry added to the table without
		// being checked there fails here.
		ASSERT_EQ(ostrelanTestResources.count, 3u);
		PackedRepository repository("TestRepo", ostrelanTestResources, buildKey());
		Resource::addRepository(&repository);

		for (const char* entry : {"shaders/Test.frag", "Legacy/AllBytes.bin", "Empty.txt"})
		{
			EXPECT_TRUE(repository.contains(entry)) << entry;
			const std::string expected = sourceFile(entry);
			// An empty entry must still give a value, with zero bytes; only a missing one gives
			// nullopt. Hence has_value() is checked apart from the contents.
			const auto direct = repository.query(entry);
			ASSERT_TRUE(direct.has_value()) << entry;
			EXPECT_EQ(text(*direct), expected) << entry;
			// Only the first slash separates repository from entry: "TestRepo/shaders/Test.frag"
			// asks TestRepo for "shaders/Test.frag".
			const auto byPath = Resource::query(std::string("TestRepo/") + entry);
			ASSERT_TRUE(byPath.has_value()) << entry;
			EXPECT_EQ(text(*byPath), expected) << entry;
			const auto byTwoNames = Resource::query("TestRepo", entry);
			ASSERT_TRUE(byTwoNames.has_value()) << entry;
			EXPECT_EQ(text(*byTwoNames), expected) << entry;
		}
		// The stored bytes really are enciphered.
		for (size_t i = 0; i < ostrelanTestResources.count; ++i)
			EXPECT_EQ(std::string(ostrelanTestResources.entries[i].data, ostrelanTestResources.entries[i].size).find("#version"),
					  std::string::npos);

		// Entry names are exact: no repository prefix, no other case, no missing folder part.
		EXPECT_FALSE(repository.query("TestRepo/shaders/Test.frag").has_value());
		EXPECT_FALSE(repository.contains("Test.frag"));
		EXPECT_FALSE(repository.contains("shaders/test.frag"));
		EXPECT_FALSE(repository.contains(""));
		EXPECT_FALSE(Resource::query("OtherRepo/shaders/Test.frag").has_value());
		EXPECT_FALSE(Resource::query("TestRepo").has_value());  // a path without "/" names no entry
	}

	TEST(PackedResources, AlteredBytesOrAWrongKeyGiveNothingAndTheErrorText)
	{
		LogRecorder rec(0);
		AlterableTable copy(ostrelanTestResources);
		// Flips one bit and leaves the length alone, so the damage shows only in the contents, not
		// in the table's shape.
		copy.bytesOf("shaders/Test.frag")[30] ^= 0x20;
		PackedRepository altered("AlteredRepo", copy.table, buildKey());
		EXPECT_FALSE(altered.query("shaders/Test.frag").has_value());
		EXPECT_TRUE(rec.contains(4, "Core.Resource.Repository", "Error during decryption of resource shaders/Test.frag from repository AlteredRepo"));
		// One failed query writes exactly one message.
		EXPECT_EQ(rec.count("Core.Resource.Repository"), 1u);
		// The other entries are untouched, and a later query deciphers afresh (and fails again).
		EXPECT_TRUE(altered.query("Legacy/AllBytes.bin").has_value());
		EXPECT_FALSE(altered.query("shaders/Test.frag").has_value());
		EXPECT_EQ(rec.count("Core.Resource.Repository"), 2u);

		rec.clear();
		Cryptography::Key wrongKey = buildKey();
		// Changes a single bit in the last of the 32 key bytes, the smallest possible difference
		// between two keys.
		wrongKey[31] ^= 0x01;
		PackedRepository wronglyKeyed("WrongKeyRepo", ostrelanTestResources, wrongKey);
		// Announced, unlike the altered repository above, so that the failure is also seen through
		// the routing.
		Resource::addRepository(&wronglyKeyed);
		EXPECT_FALSE(Resource::query("WrongKeyRepo/Legacy/AllBytes.bin").has_value());
		EXPECT_TRUE(rec.contains(4, "Core.Resource.Repository", "Error during decryption of resource Legacy/AllBytes.bin from repository WrongKeyRepo"));
		// An unknown name is not an error.
		rec.clear();
		// The caller gets nullopt here just as after a failed decryption; the log alone tells the
		// two cases apart.
		EXPECT_FALSE(wronglyKeyed.query("missing.frag").has_value());
		EXPECT_EQ(rec.count("Core.Resource.Repository"), 0u);
	}

	TEST(ResourceRouting, AnnouncementWithdrawalAndSharedNames)
	{
		// Held by pointer so that the test can destroy one repository at a chosen moment while the
		// other lives on.
		auto first = std::make_unique<FixedRepository>("Shared", std::map<std::string, std::string, std::less<>>{{"a", "first"}});
		auto second = std::make_unique<FixedRepository>("Shared", std::map<std::string, std::string, std::less<>>{{"a", "second"}});
		Resource::addRepository(first.get());
		Resource::addRepository(nullptr);       // ignored
		Resource::addRepository(first.get());   // announced once
		EXPECT_EQ(text(*Resource::query("Shared/a")), "first");
		Resource::addRepository(second.get());  // the latest announcement of a name serves it
		EXPECT_EQ(text(*Resource::query("Shared", "a")), "second");
		EXPECT_EQ(Resource::findRepository("Shared"), second.get());

		// A destroyed repository withdraws itself: no dangling pointer, the earlier one serves again.
		second.reset();
		EXPECT_EQ(text(*Resource::query("Shared/a")), "first");
		// One withdrawal must suffice although this repository was announced twice; had it been
		// entered twice, the query below would still find "first".
		Resource::removeRepository(first.get());
		EXPECT_FALSE(Resource::query("Shared/a").has_value());
		EXPECT_EQ(Resource::findRepository("Shared"), nullptr);
		Resource::removeRepository(first.get());  // withdrawing twice is harmless
	}

	// The folder is part of the entry name, so "ConeBeamForward.frag" is not found without
	// "Legacy/", nor "X.frag" with it.
	TEST(ResourceRouting, EntryNamesKeepTheirFolders)
	{
		FixedRepository repo("OstrelanCTStandIn", {{"Legacy/ConeBeamForward.frag", "legacy"}, {"X.frag", "x"}});
		Resource::addRepository(&repo);
		EXPECT_EQ(text(*Resource::query("OstrelanCTStandIn/Legacy/ConeBeamForward.frag")), "legacy");
		EXPECT_FALSE(Resource::query("OstrelanCTStandIn/ConeBeamForward.frag").has_value());
		EXPECT_FALSE(Resource::query("OstrelanCTStandIn/Legacy/X.frag").has_value());
		EXPECT_EQ(text(*Resource::query("OstrelanCTStandIn/X.frag")), "x");
	}

	namespace
	{
		// Gives the tool's exit code, or -1 if it did not exit normally, which no expected code
		// equals. The shell splits the arguments at spaces, so a path among them must not contain
		// one. Error output is dropped because most cases provoke it on purpose.
		int runPacker(const std::string& arguments)
		{
			const std::string command = std::string(OSTRELAN_BINARY_DIR) + "/bin/ostrelan-pack " + arguments + " 2>/dev/null";
			const int status = std::system(command.c_str());
			return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		}
	}

	// Exit code 1 stands for input that is refused, 2 for an argument list that is incomplete.
	TEST(PackTool, RefusesBadInputWithoutWritingAnything)
	{
		// The process id keeps test runs going on at the same time out of each other's folder.
		const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/test_tmp/packtool_" + std::to_string(::getpid());
		std::filesystem::create_directories(dir);
		const std::string input = dir + "/in.txt";
		// The stream is a temporary that closes at the end of this statement, so the data is on
		// disk before the packer starts.
		std::ofstream(input) << "data";
		// 64 hex digits, that is 32 bytes; the case that appends "00" makes it 33.
		const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
		struct Case
		{
			std::string arguments;
			int exitCode;
		};
		// The order is key, output file, table name, then pairs of entry name and input file. The
		// refused cases share the output out.cpp, so one check after the loop covers them
		// together.
		const Case cases[] = {
			{key + " " + dir + "/ok.cpp Ns::table in.txt " + input, 0},
			{key + "00 " + dir + "/out.cpp table in.txt " + input, 1},       // 33-byte key
			{key + " " + dir + "/out.cpp table a " + input + " a " + input, 1},  // an entry name twice
			{key + " " + dir + "/out.cpp table a " + dir + "/missing.txt", 1},
			{key + " " + dir + "/out.cpp 9table a " + input, 1},  // not a C++ name
			{key + " " + dir + "/out.cpp table a", 2},            // a name without a file
		};
		for (const auto& c : cases)
			EXPECT_EQ(runPacker(c.arguments), c.exitCode) << c.arguments;
		EXPECT_TRUE(std::filesystem::exists(dir + "/ok.cpp"));
		EXPECT_FALSE(std::filesystem::exists(dir + "/out.cpp"));
		std::ifstream generated(dir + "/ok.cpp");
		const std::string source((std::istreambuf_iterator<char>(generated)), std::istreambuf_iterator<char>());
		EXPECT_NE(source.find("namespace Ns"), std::string::npos);
		// Entry names stay readable in the generated source, unlike the contents.
		EXPECT_NE(source.find("{\"in.txt\", "), std::string::npos);
		EXPECT_EQ(source.find("data"), std::string::npos);  // only enciphered bytes
		// The checks above are EXPECT and do not leave the test early, so the folder goes even
		// when one has failed.
		std::filesystem::remove_all(dir);
	}
}
