/*
 * Pins down the bytes ConeBeamDataLoader writes and reads: two int32 sizes, a zlib-compressed
 * settings text and, for legacy sets, two counted lists of 4 x 4 matrices. payloadOf and
 * readPayload run the loader on memory streams, while parse decodes the same bytes without the
 * loader's help, so an error made alike in writing and reading cannot hide. Further tests feed the
 * reader a payload composed by hand, damaged ones and random bit flips, and check the block type
 * numbers. The last one sends both kinds of set through a native file.
 */
#include "ct/io/ConeBeamDataLoader.h"
#include "ct/plugin/HostRegistrations.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryUtils.h"
#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/io/ScopedConeBeamBlock.h"

#include "host/core/Log.h"
#include "host/core/PropertiesIO.h"
#include "host/core/RandomGenerator.h"
#include "host/file/OstrelanFile.h"
#include "host/lib/DataList.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <sstream>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	/// The payload as the test reads it, with its own parser: little-endian int32 and column-major doubles.
	struct ParsedPayload
	{
		std::string text;
		// Unset means the payload ended after the text, as it does for per-frame sets. An empty
		// list means a count of 0 was stored, as for a legacy set without matrices.
		std::optional<std::vector<Eigen::Matrix4d>> projections, modelViews;
		// Offset of the first byte after the compressed text: 8 bytes of sizes plus the compressed
		// length.
		size_t textEnd = 0;
	};

	// Builds the value from single bytes, so neither the host's byte order nor the alignment of
	// the offset matters: 01 02 00 00 gives 1 + 2 * 256 = 513. Four bytes must be present at the
	// offset.
	int32_t int32At(const std::string& p, size_t at)
	{
		const auto* b = reinterpret_cast<const unsigned char*>(p.data() + at);
		return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
	}

	// Each matrix takes 16 * 8 = 128 bytes. Element i goes to row i % 4 and column i / 4, so i =
	// 12 is row 0, column 3. The copy goes through memcpy because the compressed text before it
	// can have any length, which leaves the doubles unaligned.
	std::vector<Eigen::Matrix4d> matricesAt(const std::string& p, size_t at, int n)
	{
		std::vector<Eigen::Matrix4d> out(static_cast<size_t>(n));
		for (int k = 0; k < n; ++k)
			for (int i = 0; i < 16; ++i)
			{
				double v;
				std::memcpy(&v, p.data() + at + 128 * size_t(k) + 8 * size_t(i), 8);
				out[size_t(k)](i % 4, i / 4) = v;
			}
		return out;
	}

	// Meant for payloads the loader has just written: it uses the stored sizes as they stand and
	// reports mismatches through EXPECT.
	ParsedPayload parse(const std::string& p)
	{
		ParsedPayload r;
		const int32_t c = int32At(p, 0), len = int32At(p, 4);
		r.text.resize(size_t(len));
		// Goes in as the capacity of the buffer and comes out as the length produced. A text
		// longer than the stated size makes uncompress return an error instead of Z_OK.
		uLongf produced = uLongf(len);
		EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(r.text.data()), &produced,
							 reinterpret_cast<const Bytef*>(p.data() + 8), uLong(c)),
				  Z_OK);
		r.textEnd = 8 + size_t(c);
		if (p.size() > r.textEnd)
		{
			const int n1 = int32At(p, r.textEnd);
			r.projections = matricesAt(p, r.textEnd + 4, n1);
			// The second count follows the first list directly: with three projection matrices it
			// lies 4 + 384 = 388 bytes after the text.
			const size_t at2 = r.textEnd + 4 + 128 * size_t(n1);
			const int n2 = int32At(p, at2);
			r.modelViews = matricesAt(p, at2 + 4, n2);
			// The second list must end exactly where the payload ends, so stray trailing bytes
			// fail here.
			EXPECT_EQ(p.size(), at2 + 4 + 128 * size_t(n2));
		}
		return r;
	}

	Eigen::Matrix4d randomMatrix(Random::Generator& g)
	{
		// Dividing by 7 gives values that use the whole mantissa, so a detour through float or
		// rounded text would break the exact comparisons.
		Eigen::Matrix4d m;
		for (int i = 0; i < 16; ++i)
			m(i % 4, i / 4) = g.getUniformReal<double>(-1e3, 1e3) / 7.0;
		return m;
	}

	std::string payloadOf(const SharedImageSet& set)
	{
		ConeBeamDataLoader loader;
		std::ostringstream out;
		EXPECT_TRUE(loader.writeData(&set, out));
		return out.str();
	}

	// Lets the loader create the set first and then fills it, the two steps the loader offers for
	// reading. The set is returned even when reading fails, so that a test can look at the state
	// left behind.
	std::unique_ptr<SharedImageSet> readPayload(const std::string& payload, bool* ok = nullptr)
	{
		ConeBeamDataLoader loader;
		auto data = loader.createData(25, 1);
		auto set = std::unique_ptr<SharedImageSet>(dynamic_cast<SharedImageSet*>(data.release()));
		std::istringstream in(payload);
		const bool result = loader.readData(1, set.get(), in);
		if (ok)
			*ok = result;
		return set;
	}

	/// A legacy set with settings that differ from the defaults and three projection and two
	/// model-view matrices.
	std::unique_ptr<SharedImageSet> legacySet(Random::Generator& g)
	{
		auto set = TestSets::makeProjections(3);
		ConeBeamMetadata& m = ConeBeamMetadata::get(*set);
		m.geometry() = TestSets::legacyGeometry();
		// Three matrices here and two below: unequal counts expose a reader that swaps the lists
		// or uses one count for both.
		for (int i = 0; i < 3; ++i)
			m.geometry().m_projMatrices.push_back(randomMatrix(g));
		for (int i = 0; i < 2; ++i)
			m.geometry().m_modelViewMatrices.push_back(randomMatrix(g));
		m.setI0(4321.25);
		m.p_globalScaling = 1.0 / 3.0;
		m.p_folder = "/scans/run 7";
		return set;
	}

	// Walks the keys of the first argument only, so a key found just in the second goes unnoticed.
	// The matrices are compared apart from the settings, and exactly, because they are stored as
	// binary doubles.
	void expectSameMetadata(const ConeBeamMetadata& a, const ConeBeamMetadata& b)
	{
		Properties pa, pb;
		a.configuration(&pa);
		b.configuration(&pb);
		// Attributes follow the state of the set a component is attached to; the values must agree.
		for (const std::string& key : pa.paramNames())
		{
			std::string va, vb;
			pa.param(key, va);
			EXPECT_TRUE(pb.param(key, vb)) << key;
			EXPECT_EQ(va, vb) << key;
		}
		// Stops before the dereferences below. ASSERT leaves only this helper, so the calling test
		// goes on.
		ASSERT_TRUE(pa.subProperties("Geometry") && pb.subProperties("Geometry"));
		EXPECT_EQ(PropertiesIO::saveToString(*pa.subProperties("Geometry")),
				  PropertiesIO::saveToString(*pb.subProperties("Geometry")));
		EXPECT_EQ(a.geometry().m_projMatrices, b.geometry().m_projMatrices);
		EXPECT_EQ(a.geometry().m_modelViewMatrices, b.geometry().m_modelViewMatrices);
	}
}

TEST(ConeBeamDataLoader, PayloadLayoutReadByAnIndependentParser)
{
	Random::Generator g(3);
	auto legacy = legacySet(g);
	const ParsedPayload p = parse(payloadOf(*legacy));
	auto tree = PropertiesIO::loadFromString(p.text, 0);
	ASSERT_TRUE(tree);
	EXPECT_EQ(tree->name(), "ConeBeamData");
	double i0 = 0.0;
	EXPECT_TRUE(tree->param("i0", i0));
	EXPECT_EQ(i0, 4321.25);
	ASSERT_TRUE(p.projections && p.modelViews);
	EXPECT_EQ(*p.projections, ConeBeamMetadata::get(*legacy).geometry().m_projMatrices);
	EXPECT_EQ(*p.modelViews, ConeBeamMetadata::get(*legacy).geometry().m_modelViewMatrices);

	auto bare = TestSets::makeProjections(2);
	const std::string barePayload = payloadOf(*bare);
	const ParsedPayload pb = parse(barePayload);
	ASSERT_TRUE(pb.projections && pb.modelViews);
	EXPECT_TRUE(pb.projections->empty());
	EXPECT_TRUE(pb.modelViews->empty());
	// A legacy set without matrices still writes both counts, two int32 zeros, hence 8 bytes after
	// the text.
	EXPECT_EQ(barePayload.size(), pb.textEnd + 8);

	auto modern = TestSets::makeModernProjections(4);
	const std::string modernPayload = payloadOf(*modern);
	// For a per-frame set the payload is over after the text: the two sizes and the compressed
	// bytes, with no counts.
	EXPECT_EQ(modernPayload.size(), size_t(8 + int32At(modernPayload, 0)));
}

TEST(ConeBeamDataLoader, PayloadComposedByTheTestReadsIntoACreatedSet)
{
	Properties tree("ConeBeamData");
	tree.setParam("i0", 77.5);
	tree.setParam("folder", std::string("/composed"));
	const std::string text = PropertiesIO::saveToString(tree, 0, "");
	// The worst-case size goes in and compress replaces it with the actual one, to which the
	// buffer is then cut. Without the cut, padding would stand where the first count belongs.
	uLongf c = compressBound(uLong(text.size()));
	std::string compressed(c, '\0');
	ASSERT_EQ(compress(reinterpret_cast<Bytef*>(compressed.data()), &c, reinterpret_cast<const Bytef*>(text.data()),
					   uLong(text.size())),
			  Z_OK);
	compressed.resize(c);
	// Copies the host's own bytes, so the composed payload is little-endian only on a
	// little-endian machine.
	auto le = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = 12.5; // row 0, column 3: index 12 in column-major order
	// Eigen stores matrices by column unless told otherwise, so the raw memory already has the
	// payload's order.
	std::string matrix(reinterpret_cast<const char*>(m.data()), 128);
	// One projection matrix and no model-view matrix: the reader has to accept lists of different
	// lengths.
	const std::string payload = le(int32_t(c)) + le(int32_t(text.size())) + compressed + le(1) + matrix + le(0);
	bool ok = false;
	auto set = readPayload(payload, &ok);
	EXPECT_TRUE(ok);
	const ConeBeamMetadata& md = ConeBeamMetadata::get(*set);
	EXPECT_EQ(md.i0(), 77.5);
	EXPECT_EQ(md.p_folder.value(), "/composed");
	ASSERT_EQ(md.geometry().m_projMatrices.size(), 1u);
	EXPECT_EQ(md.geometry().m_projMatrices[0](0, 3), 12.5);
	EXPECT_TRUE(md.geometry().m_modelViewMatrices.empty());
}

TEST(ConeBeamDataLoader, BlockTypesAndCreatedSets)
{
	ConeBeamDataLoader loader;
	auto set = TestSets::makeProjections(3);
	EXPECT_EQ(loader.dataBlockType(set.get()), 25u);
	set->setTimestamp(1.5, 0);
	// A timestamp on one frame is enough to add 256: 25 + 256 = 281. The 5 x 5 image added next
	// brings another 128, giving 409, and without timestamps 25 + 128 = 153.
	EXPECT_EQ(loader.dataBlockType(set.get()), 281u);
	set->add(MemImage::create(ImageDescriptor(PixelType::Float, 5, 5)));
	EXPECT_EQ(loader.dataBlockType(set.get()), 409u);
	auto untimed = TestSets::makeProjections(2);
	untimed->add(MemImage::create(ImageDescriptor(PixelType::Float, 5, 5)));
	EXPECT_EQ(loader.dataBlockType(untimed.get()), 153u);
	SharedImageSet plain;
	EXPECT_EQ(loader.dataBlockType(&plain), 0u);
	EXPECT_EQ(loader.dataBlockType(nullptr), 0u);

	// 152 is 153 less one: the added 128 alone does not make a type acceptable, the rest must
	// still be 25.
	for (uint32_t type : {26u, 152u, 0u})
		EXPECT_FALSE(loader.createData(type, 1)) << type;
	EXPECT_FALSE(loader.createData(25, 0));
	for (uint32_t type : {25u, 153u, 281u, 409u})
	{
		auto made = loader.createData(type, 4);
		auto* s = dynamic_cast<SharedImageSet*>(made.get());
		ASSERT_TRUE(s) << type;
		EXPECT_FALSE(s->properties().contains("topDown"));
		// The set counts as cone-beam data as soon as it is created, before any payload is read
		// into it.
		EXPECT_TRUE(CT::Utils::isConeBeamData(*s));
	}
}

TEST(ConeBeamDataLoader, DamagedPayloadsChangeNothingAndAreReported)
{
	Random::Generator g(11);
	auto source = legacySet(g);
	const std::string good = payloadOf(*source);
	// An empty payload is refused and leaves the created set untouched, which supplies the default
	// settings that each damaged payload is compared with.
	const auto fresh = readPayload("");
	Properties defaults;
	ConeBeamMetadata::get(*fresh).configuration(&defaults);
	const std::string defaultText = PropertiesIO::saveToString(defaults);
	auto expectDefault = [&](const std::string& payload, const std::string& what) {
		LogRecorder log;
		// Starts as true, so only a reader that really reports failure passes the check below.
		bool ok = true;
		auto set = readPayload(payload, &ok);
		Properties p;
		ConeBeamMetadata::get(*set).configuration(&p);
		EXPECT_FALSE(ok) << what;
		EXPECT_EQ(PropertiesIO::saveToString(p), defaultText) << what;
		EXPECT_TRUE(ConeBeamMetadata::get(*set).geometry().m_projMatrices.empty()) << what;
		EXPECT_GT(log.count("CT.ConeBeamDataLoader"), 0u) << what;
	};
	// Tries every proper prefix, the empty one included. The cut right after the text leaves the
	// layout of a per-frame payload, and for this legacy set it must be refused as well.
	for (size_t cut = 0; cut < good.size(); ++cut)
		expectDefault(good.substr(0, cut), "cut at " + std::to_string(cut));

	auto withInt = [&](size_t at, int32_t v) {
		std::string p = good;
		std::memcpy(p.data() + at, &v, 4);
		return p;
	};
	const size_t textEnd = 8 + size_t(int32At(good, 0));
	// The 3 is the number of projection matrices legacySet stores; the two must change together.
	const size_t n2At = textEnd + 4 + 128 * 3;
	// A negative size, a huge one and the largest int32. As a matrix count, 2^30 needs 2^37 bytes,
	// which is 0 in 32-bit arithmetic, so a size check done in 32 bits would let it through.
	for (int32_t v : {-1, int32_t(1) << 30, 0x7fffffff})
	{
		expectDefault(withInt(0, v), "C = " + std::to_string(v));
		expectDefault(withInt(4, v), "R = " + std::to_string(v));
		expectDefault(withInt(textEnd, v), "N1 = " + std::to_string(v));
		expectDefault(withInt(n2At, v), "N2 = " + std::to_string(v));
	}
	// A stated text length shorter than the text stops before anything is configured.
	expectDefault(withInt(4, int32At(good, 4) - 1), "R one short");

	// Random damage: whatever is read, the reader stays inside the payload and either refuses or
	// hands over a whole metadata.
	for (int trial = 0; trial < 1000; ++trial)
	{
		std::string p = good;
		// One to four flips, and two may hit the same bit and undo each other. A flip inside a
		// matrix only changes a number, so success is a valid outcome too, and only a refusal has
		// a state to check.
		const int flips = 1 + int(g.getUniformInteger<int>(0, 3));
		for (int f = 0; f < flips; ++f)
			p[size_t(g.getUniformInteger<int64_t>(0, int64_t(p.size()) - 1))] ^= char(1 << g.getUniformInteger<int>(0, 7));
		bool ok = false;
		auto set = readPayload(p, &ok);
		if (!ok)
		{
			EXPECT_TRUE(ConeBeamMetadata::get(*set).geometry().m_projMatrices.empty());
		}
	}
}

TEST(ConeBeamDataLoader, RoundTripThroughTheNativeFile)
{
	// The per-frame geometry components travel in the image-set block, re-created by their ids.
	registerDataComponents();
	// Named so that it lives until the end of the test and covers both saving and loading.
	const TestSets::ScopedConeBeamBlock block;

	Random::Generator g(5);
	auto legacy = legacySet(g);
	auto modern = TestSets::makeModernProjections(4, false);
	ConeBeamMetadata::get(*modern).setI0(900.0);
	const std::string file = testing::TempDir() + "/conebeam-roundtrip.ost";
	ASSERT_TRUE(OstrelanFile(file).save({legacy.get(), modern.get()}));

	DataList loaded;
	OstrelanFile reader(file);
	ASSERT_TRUE(reader.load(loaded)) << reader.errorMessage();
	ASSERT_EQ(loaded.size(), 2);
	auto* l = dynamic_cast<SharedImageSet*>(loaded.get(0));
	auto* m = dynamic_cast<SharedImageSet*>(loaded.get(1));
	ASSERT_TRUE(l && m);
	ASSERT_TRUE(CT::Utils::isConeBeamData(*l) && CT::Utils::isConeBeamData(*m));
	EXPECT_EQ(l->size(), 3);
	expectSameMetadata(ConeBeamMetadata::get(*legacy), ConeBeamMetadata::get(*l));
	// The per-frame set must come back in its own mode. Its cameras are then compared by their
	// matrices, with a relative tolerance, instead of by settings text.
	EXPECT_FALSE(ConeBeamMetadata::get(*m).usingLegacyGeometry());
	EXPECT_EQ(ConeBeamMetadata::get(*m).i0(), 900.0);
	for (int f = 0; f < 4; ++f)
		EXPECT_TRUE(GeometryUtils::matrixGlToImage(*m, f).isApprox(GeometryUtils::matrixGlToImage(*modern, f), 1e-12)) << f;
	std::filesystem::remove(file);
}
