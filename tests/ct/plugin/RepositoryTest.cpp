/*
 * Checks the embedded resource repositories: lookup by exact name, deciphering at each query, the
 * host's routing by repository name, and the contents of the shader and X-ray data repositories.
 * The first tests pack their own tables with TestTable and a key from keyOf, so that they can use
 * a wrong key or damage a byte. The later ones query the plug-in's real repositories and compare
 * the shaders with the source folder on disk, which therefore has to be present when the tests
 * run.
 */
#include "ct/plugin/CTPlugin.h"
#include "ct/plugin/EmbeddedRepository.h"
#include "ct/plugin/Repository_OstrelanCT.h"

#include "host/core/Log.h"
#include "host/core/PackedResources.h"
#include "host/core/Resource.h"
#include "tests/common/FileText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

using namespace Ostrelan;

namespace RepositoryTest
{
	namespace
	{
		const std::filesystem::path kShaderDir = std::filesystem::path(OSTRELAN_TEST_DATA_DIR) / ".." / ".." / "ct" / "shaders";

		/// Every shader the plug-in serves, in the order of the repository.
		const std::vector<std::string> kShaderNames{
			"FourierRampFilter.frag",
			"GlCBCTProjectorBackward.frag",
			"GlCBCTProjectorForward.frag",
			"IdentityOperator.frag",
			"SpectralXRaySimulationLookUp.frag",
			"ProjectionMARInpainting.frag",
			"Legacy/VolumeClampAndCrop.frag",
			"Legacy/ConeBeamForward.frag",
			"Legacy/ConeBeamForward.vert",
			"Legacy/ConeBeamForwardMetal.frag",
			"Legacy/ConeBeamForwardMulti.frag",
			"Legacy/GlGeometryView.frag", // the calibration's 3-D view
			"Legacy/GlGeometryView.vert",
		};

		using Ostrelan::TestSupport::readFile;

		// Built from pointer and size, so zero bytes inside a resource survive the conversion.
		std::string text(const ByteBuffer& b) { return std::string(b.data(), b.size()); }

		// Byte i is seed + 7·i cut to 8 bits, so two different seeds differ in every byte:
		// keyOf(1) begins 1, 8, 15 and keyOf(2) begins 2, 9, 16.
		Cryptography::Key keyOf(unsigned char seed)
		{
			Cryptography::Key k;
			for (size_t i = 0; i < k.size(); ++i)
				k[i] = static_cast<unsigned char>(seed + 7 * i);
			return k;
		}

		/// A packed table made at run time, enciphered the way the build packs resources.
		class TestTable
		{
		public:
			TestTable(const std::vector<std::pair<std::string, std::string>>& files, const Cryptography::Key& key)
			{
				for (const auto& [name, contents] : files)
				{
					m_names.push_back(name);
					m_blobs.push_back(Cryptography::MonoCypher::encrypt(ByteBufferView(contents.data(), contents.size()), key));
				}
				// The entries point into m_names and m_blobs, so they are made only when both
				// vectors have their final size. A push_back that reallocates would move the short
				// strings and leave their c_str() pointers dangling.
				for (size_t i = 0; i < files.size(); ++i)
					m_entries.push_back({m_names[i].c_str(), m_blobs[i].data(), m_blobs[i].size()});
			}
			// The result only refers to this object's memory, so the TestTable must outlive
			// whatever reads through it.
			Resource::PackedTable table() const { return {m_entries.data(), m_entries.size()}; }
			// Writable, so that a test can damage enciphered bytes in place. The size must not
			// change, because the entry holds its own copy of pointer and length.
			ByteBuffer& blob(size_t i) { return m_blobs[i]; }

		private:
			std::vector<std::string> m_names;
			std::vector<ByteBuffer> m_blobs;
			std::vector<Resource::PackedEntry> m_entries;
		};

		// Supplies the name by which the host finds the repository and which its error messages
		// cite.
		class TestRepository : public CT::detail::EmbeddedRepository
		{
		public:
			using EmbeddedRepository::EmbeddedRepository;
			std::string name() const override { return "TestRepository"; }
		};

		// Makes init callable from a test, so that the plug-in's start-up can run without the host
		// loading the plug-in.
		class InitialisablePlugin : public CT::CTPlugin
		{
		public:
			using CT::CTPlugin::init;
		};
	}

	TEST(Repository, ServesEntriesDecipheredByExactName)
	{
		const Cryptography::Key key = keyOf(1);
		// The second text is given with its length, 6 letters and 3 further bytes, because a plain
		// literal would end at the zero byte. The last entry repeats the first name with other
		// contents.
		TestTable packed({{"Plain.frag", "void main() {}\n"},
						  {"Legacy/Folder.vert", std::string("binary\0\xff\x01", 9)},
						  {"Empty.glh", ""},
						  {"Plain.frag", "a second entry of the same name"}},
						 key);
		TestRepository repo(packed.table(), key);
		// A repeated name is listed once, at the place of its first entry, in step with query,
		// which serves that first entry.
		EXPECT_EQ(repo.names(), (std::vector<std::string>{"Plain.frag", "Legacy/Folder.vert", "Empty.glh"}));

		LogRecorder rec(0);
		struct Case
		{
			std::string name;
			std::optional<std::string> contents;
		};
		const Case cases[] = {
			{"Plain.frag", "void main() {}\n"}, // the first of two entries of one name
			{"Legacy/Folder.vert", std::string("binary\0\xff\x01", 9)},
			{"Empty.glh", ""},
			{"Folder.vert", std::nullopt}, // the folder is part of the name
			{"legacy/Folder.vert", std::nullopt},
			{"plain.frag", std::nullopt},
			{"TestRepository/Plain.frag", std::nullopt}, // the repository prefix is the host's routing
			{" Plain.frag", std::nullopt},
			{"", std::nullopt},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			EXPECT_EQ(repo.contains(c.name), c.contents.has_value());
			// An empty resource still counts as found: Empty.glh gives a value of zero bytes, not
			// nullopt. That is why has_value is compared before the contents.
			auto got = repo.query(c.name);
			ASSERT_EQ(got.has_value(), c.contents.has_value());
			if (got)
			{
				EXPECT_EQ(text(*got), *c.contents);
			}
		}
		EXPECT_EQ(rec.count(), 0u); // unknown names are not reported by the repository
	}

	TEST(Repository, BytesThatDoNotDecipherGiveNothingAndOneErrorPerQuery)
	{
		TestTable packed({{"A.frag", "contents of a"}, {"B.frag", "contents of b"}}, keyOf(1));
		// A repository built with another key.
		TestRepository wrongKey(packed.table(), keyOf(2));
		LogRecorder rec(0);
		// Two rounds show that a failure is neither remembered nor reported just the first time:
		// the count goes to 1, then to 2.
		for (int i = 1; i <= 2; ++i)
		{
			EXPECT_FALSE(wrongKey.query("A.frag").has_value());
			EXPECT_EQ(rec.count(), size_t(i));
			EXPECT_TRUE(rec.contains(4, "Core.Resource.Repository",
									 "Error during decryption of resource A.frag from repository TestRepository"));
		}
		EXPECT_TRUE(wrongKey.contains("A.frag")); // the repository is unchanged

		// A tampered byte with the right key: only that resource fails.
		packed.blob(1).data()[packed.blob(1).size() / 2] ^= 0x20;
		TestRepository tampered(packed.table(), keyOf(1));
		rec.clear();
		// Noticing a single flipped bit takes authenticated encryption; a bare stream cipher would
		// hand back the text with one wrong character.
		EXPECT_FALSE(tampered.query("B.frag").has_value());
		EXPECT_TRUE(rec.contains(4, "Core.Resource.Repository",
								 "Error during decryption of resource B.frag from repository TestRepository"));
		auto a = tampered.query("A.frag");
		ASSERT_TRUE(a.has_value());
		EXPECT_EQ(text(*a), "contents of a");
	}

	TEST(Repository, DestroyingAnAnnouncedRepositoryWithdrawsIt)
	{
		TestTable packed({{"A.frag", "a"}}, keyOf(1));
		auto repo = std::make_unique<TestRepository>(packed.table(), keyOf(1));
		Resource::addRepository(repo.get());
		ASSERT_EQ(Resource::findRepository("TestRepository"), repo.get());
		auto routed = Resource::query("TestRepository", "A.frag");
		ASSERT_TRUE(routed.has_value());
		EXPECT_EQ(text(*routed), "a");
		// The destructor has to take the repository out of the host's list. Otherwise the list
		// would keep a dangling pointer, and the next lookup would follow it.
		repo.reset();
		EXPECT_EQ(Resource::findRepository("TestRepository"), nullptr);
		EXPECT_FALSE(Resource::query("TestRepository", "A.frag").has_value());
	}

	TEST(Repository, ShaderRepositoryServesTheShaderSourcesByteIdentical)
	{
		// The repository is looked up after init has run, and the plug-in object stays in scope
		// while the unowned pointer repo is in use.
		InitialisablePlugin plugin;
		plugin.init();
		const auto* repo = dynamic_cast<const Repository_OstrelanCT*>(Resource::findRepository("OstrelanCT"));
		ASSERT_NE(repo, nullptr);
		EXPECT_EQ(repo->name(), "OstrelanCT");

		// Started after init, so that messages from the start-up do not count.
		LogRecorder rec(0);
		ASSERT_EQ(kShaderNames.size(), 13u);
		for (const std::string& name : kShaderNames)
		{
			SCOPED_TRACE(name);
			ASSERT_TRUE(std::filesystem::is_regular_file(kShaderDir / name)) << "missing from the shader folder";
			EXPECT_TRUE(repo->contains(name));
			// Three ways to the same bytes: the repository itself, the host by repository and
			// name, and the host by one path. The host cuts the prefix off, so the repository
			// itself must not know the prefixed name.
			auto direct = repo->query(name);
			auto routed = Resource::query("OstrelanCT", name);
			auto byPath = Resource::query("OstrelanCT/" + name);
			ASSERT_TRUE(direct.has_value());
			ASSERT_TRUE(routed.has_value());
			ASSERT_TRUE(byPath.has_value());
			const std::string source = readFile(kShaderDir / name);
			EXPECT_EQ(text(*direct), source);
			EXPECT_EQ(text(*routed), source);
			EXPECT_EQ(text(*byPath), source);
			EXPECT_FALSE(repo->contains("OstrelanCT/" + name));
		}
		EXPECT_FALSE(repo->contains(""));
		EXPECT_EQ(rec.count(), 0u);

		// Every packed entry is a file of the shader folder with the same bytes, and every file is packed;
		// the named shaders come first, in their order.
		std::set<std::string> files;
		// Names are taken relative to the folder and with forward slashes, the form of the packed
		// names, on Windows too.
		if (std::filesystem::is_directory(kShaderDir))
			for (const auto& e : std::filesystem::recursive_directory_iterator(kShaderDir))
				if (e.is_regular_file())
					files.insert(std::filesystem::relative(e.path(), kShaderDir).generic_string());
		// begin() and end() come from two separate calls, which works only while names() returns a
		// reference to one list.
		EXPECT_EQ(std::set<std::string>(repo->names().begin(), repo->names().end()), files);
		std::vector<std::string> named;
		for (const std::string& n : repo->names())
			if (std::find(kShaderNames.begin(), kShaderNames.end(), n) != kShaderNames.end())
				named.push_back(n);
		std::vector<std::string> expectedOrder;
		for (const std::string& n : kShaderNames)
			if (files.count(n))
				expectedOrder.push_back(n);
		EXPECT_EQ(named, expectedOrder);
		// The named shaders must be the head of the list: further entries may follow them, but
		// none may stand in between.
		EXPECT_TRUE(std::equal(named.begin(), named.end(), repo->names().begin()));
		for (const std::string& n : repo->names())
		{
			auto got = repo->query(n);
			ASSERT_TRUE(got.has_value()) << n;
			EXPECT_EQ(text(*got), readFile(kShaderDir / n)) << n;
		}
	}

	TEST(Repository, XRayDataRepositoryIsAnnouncedAtLoadWithSortedNames)
	{
		// No plug-in object exists here; the library's own static repository serves already.
		const auto* repo = dynamic_cast<const CT::detail::EmbeddedRepository*>(Resource::findRepository("OstrelanCTXRayData"));
		ASSERT_NE(repo, nullptr);
		EXPECT_EQ(repo->name(), "OstrelanCTXRayData");
		EXPECT_TRUE(std::is_sorted(repo->names().begin(), repo->names().end()));
		for (const std::string& n : repo->names())
			EXPECT_TRUE(Resource::query("OstrelanCTXRayData", n).has_value()) << n;
		// From here on only absent names are asked for. They give false or nullopt and leave no
		// message, even through the host's routing, unlike bytes that do not decipher.
		LogRecorder rec(0);
		EXPECT_FALSE(repo->contains(""));
		EXPECT_FALSE(repo->contains("Spectrum_kV35_anodeAngle7_dE1.bin"));
		EXPECT_FALSE(Resource::query("OstrelanCTXRayData", "MuRho_Unobtainium.bin").has_value());
		EXPECT_EQ(rec.count(), 0u);
	}
}
