/*
 * Saves image sets with OstrelanFile, loads them into a DataList and compares the result, or
 * changes the saved bytes and checks that the load is refused with the right reason. Damage meant
 * for the payload readers goes through NativeFileFraming::reseal, which renews the checksums that
 * would otherwise stop the load first. Handlers added with OstrelanFile::addPlugin stay registered
 * beyond one OstrelanFile object, so the tests that add one remove it at their end. Files are
 * written under fixed names in the binary folder, and some tests read back what an earlier step
 * left there.
 */
#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/file/OstrelanFile.h"
#include "host/file/OstrelanFileGroup.h"
#include "host/file/OstrelanFilePlugin.h"
#include "host/lib/DataComponent.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "NativeFileFraming.h"
#include "tests/common/FileText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <istream>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace
{
	// The id equals the name under which the round-trip test registers a creator with
	// DataComponentFactory, which ties the stored component to this class on loading.
	class TestComponent : public DataComponent<TestComponent>
	{
	public:
		std::string id() const override { return "Test.FileComponent"; }
		Parameter<double> value{"value", 0.0, this};
		Parameter<std::string> label{"label", "", this};
		bool operator==(const TestComponent& o) const { return value.value() == o.value.value() && label.value() == o.label.value(); }
	};

	std::string tempPath(const std::string& name)
	{
		return std::string(OSTRELAN_BINARY_DIR) + "/" + name;
	}

	// Frames differ in shift, scale, y spacing, matrix and bytes, so mixed-up frames show: with
	// seed 3, frame 1 gets shift 0.5, scale 3, spacing (0.5, 1.25, 2) and x translation 4. Nothing
	// is random, so the same arguments give an equal set; the GPU test relies on this for its
	// reference.
	std::unique_ptr<SharedImageSet> makeSet(PixelType type, int frames, int w, int h, int s, int c, double seed)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int f = 0; f < frames; ++f)
		{
			ImageDescriptor d(type, w, h, s, c);
			d.shift = 0.5 * f;
			d.scale = 2.0 + f;
			d.setSpacing(Eigen::Vector3d(0.5, 0.25 + f, 2.0), true);
			auto mem = MemImage::create(d);
			auto* bytes = static_cast<unsigned char*>(mem->data());
			const size_t n = d.pixelCount() * d.channels * pixelTypeSize(type);
			// The mask clears the top bit of each byte. In Float and Double that keeps one
			// exponent bit at zero, so no infinity or NaN arises. With seed 1, byte 5 of frame 0
			// is (155 + 7) & 0x7f = 34.
			for (size_t i = 0; i < n; ++i)
				bytes[i] = static_cast<unsigned char>((i * 31 + size_t(seed * 7) + f) & 0x7f);	// finite floats too
			auto shared = std::make_shared<SharedImage>(std::move(mem));
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m(0, 3) = seed + f;
			m(1, 2) = 0.125 * f;
			shared->setMatrixToWorld(m);
			set->add(shared);
		}
		return set;
	}

	// Values are compared exactly, because the file is to return the same bits. Names, settings,
	// components and selection are left to the caller.
	void expectSameSet(const SharedImageSet& a, const SharedImageSet& b)
	{
		ASSERT_EQ(a.size(), b.size());
		for (int i = 0; i < a.size(); ++i)
		{
			const ImageDescriptor& da = a.get(i)->descriptor();
			const ImageDescriptor& db = b.get(i)->descriptor();
			EXPECT_EQ(da.pixelType, db.pixelType);
			EXPECT_EQ(da.dimensions(), db.dimensions());
			EXPECT_EQ(da.channels, db.channels);
			EXPECT_EQ(da.shift, db.shift);
			EXPECT_EQ(da.scale, db.scale);
			EXPECT_EQ(da.spacing, db.spacing);
			EXPECT_EQ(a.get(i)->matrixToWorld(), b.get(i)->matrixToWorld());
			const size_t n = da.pixelCount() * da.channels * pixelTypeSize(da.pixelType);
			EXPECT_EQ(0, std::memcmp(a.mem(i)->data(), b.mem(i)->data(), n)) << "frame " << i;
		}
	}

	using Ostrelan::TestSupport::readFile;

	/// The names beside `path` that begin with its name and ".partial": temporaries of its saves.
	std::vector<std::string> temporariesOf(const std::string& path)
	{
		const std::filesystem::path p(path);
		const std::string prefix = p.filename().string() + ".partial";
		std::vector<std::string> names;
		for (const auto& entry : std::filesystem::directory_iterator(p.parent_path()))
			if (entry.path().filename().string().rfind(prefix, 0) == 0)
				names.push_back(entry.path().filename().string());
		return names;
	}

	void writeFile(const std::string& path, const std::string& bytes)
	{
		std::ofstream f(path, std::ios::binary | std::ios::trunc);
		f.write(bytes.data(), std::streamsize(bytes.size()));
	}
}

TEST(OstrelanFile, RoundTripOfSetsWithEveryPixelTypeComponentsAndGroups)
{
	// The factory is one shared object, so the registration is taken back at the end of the test.
	DataComponentFactory::get().registerComponent("Test.FileComponent", [] { return std::make_unique<TestComponent>(); });
	const PixelType types[] = {PixelType::Byte, PixelType::UByte, PixelType::Short, PixelType::UShort, PixelType::Int,
							   PixelType::UInt, PixelType::Float, PixelType::Double, PixelType::HFloat};
	std::vector<std::unique_ptr<SharedImageSet>> sets;
	int k = 0;
	// The sizes follow k so that frames, slices and channels vary across the nine types: k = 4
	// (Int) gives 2 frames of 7 x 2 x 1 with 2 channels. The comma keeps the increment inside the
	// loop body.
	for (PixelType t : types)
		sets.push_back(makeSet(t, 1 + k % 3, 3 + k, 2, 1 + k % 2, 1 + k % 3, k)), ++k;

	SharedImageSet& first = *sets[0];
	first.setName("projections");
	first.setModality(Data::XRay);
	first.properties().setParam("topDown", true);
	first.properties().setParam("filename", std::string("a b.raw"));
	Selection sel;
	sel.setSelected(0, true);
	first.setSelection(sel);
	auto comp = std::make_unique<TestComponent>();
	comp->value = 2.5;
	comp->label = "set-wide";
	first.components().add(std::move(comp));
	auto frameComp = std::make_unique<TestComponent>();
	// A third has no exact binary or short decimal form, so the exact comparison after loading
	// would reveal rounding on the way.
	frameComp->value = -1.0 / 3.0;
	first.mutableComponents(0).add(std::move(frameComp));
	first.setTimestamp(12.75, 0);

	// The group refers to sets 1 and 6 of the list with usages 1 and 2; its number, 1234, is what
	// the loading group is matched by.
	OstrelanFileGroup group(1234);
	group.addData(sets[1].get(), 1);
	group.addData(sets[6].get(), 2);
	group.properties().setParam("kV", 90.0);

	std::vector<const Data*> toSave;
	for (auto& s : sets)
		toSave.push_back(s.get());
	const std::string path = tempPath("roundtrip.ostf");
	OstrelanFile out(path);
	out.addGroup(&group);
	ASSERT_TRUE(out.save(toSave)) << out.errorMessage();

	OstrelanFileGroup loadedGroup(1234);
	// A group that the file does not hold must not fail the load; it just stays unfound.
	OstrelanFileGroup absentGroup(99);
	DataList loaded;
	OstrelanFile in(path);
	in.addGroup(&loadedGroup);
	in.addGroup(&absentGroup);
	ASSERT_TRUE(in.load(loaded)) << in.errorMessage();
	ASSERT_EQ(loaded.size(), int(sets.size()));
	for (size_t i = 0; i < sets.size(); ++i)
	{
		auto set = dynamic_cast<SharedImageSet*>(loaded.get(int(i)));
		ASSERT_NE(set, nullptr);
		expectSameSet(*sets[i], *set);
	}
	auto back = dynamic_cast<SharedImageSet*>(loaded.get(0));
	EXPECT_EQ(back->name(), "projections");
	EXPECT_EQ(back->modality(), Data::XRay);
	bool topDown = false;
	EXPECT_TRUE(back->properties().param("topDown", topDown));
	EXPECT_TRUE(topDown);
	EXPECT_TRUE(back->properties() == first.properties());
	EXPECT_EQ(back->selection().selectedIndices(), std::vector<int>{0});
	auto* c = back->components().get<TestComponent>();
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->value.value(), 2.5);
	EXPECT_EQ(c->label.value(), "set-wide");
	auto* fc = back->elementwiseComponents().element(0).get<TestComponent>();
	ASSERT_NE(fc, nullptr);
	EXPECT_EQ(fc->value.value(), -1.0 / 3.0);
	EXPECT_EQ(back->timestamp(0), 12.75);
	EXPECT_TRUE(back->hasTimestamps());

	EXPECT_TRUE(loadedGroup.found());
	EXPECT_FALSE(absentGroup.found());
	ASSERT_EQ(loadedGroup.data().size(), 2u);
	EXPECT_EQ(loadedGroup.data()[0], loaded.get(1));
	EXPECT_EQ(loadedGroup.usage(loaded.get(1)), 1);
	EXPECT_EQ(loadedGroup.usage(loaded.get(6)), 2);
	double kV = 0;
	EXPECT_TRUE(loadedGroup.properties().param("kV", kV));
	EXPECT_EQ(kV, 90.0);

	// Reading the meta information finds the group but gives it no data objects, so its list of
	// data stays empty.
	OstrelanFileGroup metaGroup(1234);
	OstrelanFile meta(path);
	meta.addGroup(&metaGroup);
	EXPECT_TRUE(meta.loadMetaInfo());
	EXPECT_TRUE(metaGroup.found());
	EXPECT_TRUE(metaGroup.data().empty());

	DataList firstTwo;
	OstrelanFile limited(path);
	ASSERT_TRUE(limited.load(firstTwo, 2));
	EXPECT_EQ(firstTwo.size(), 2);
	DataComponentFactory::get().unregisterComponent("Test.FileComponent");
}

TEST(OstrelanFile, DamagedFilesLoadNothingAndSayWhy)
{
	auto set = makeSet(PixelType::Float, 2, 4, 3, 2, 1, 1.0);
	const std::string good = tempPath("good.ostf");
	OstrelanFile out(good);
	ASSERT_TRUE(out.save({set.get()}));
	const std::string bytes = readFile(good);
	ASSERT_GT(bytes.size(), 100u);

	auto withU64At = [&](size_t offset, uint64_t v) {
		std::string b = bytes;
		std::memcpy(b.data() + offset, &v, 8);
		return b;
	};
	struct Case
	{
		const char* name;
		std::string content;
		const char* message;
	};
	auto withI32At = [&](size_t offset, int32_t v) {
		std::string b = bytes;
		std::memcpy(b.data() + offset, &v, 4);
		return b;
	};
	std::string flipped = bytes;
	// Forty bytes from the end is 24 bytes before the 16-byte trailer, inside the last block's
	// payload. The stored checksums are left as they were and so no longer match.
	flipped[bytes.size() - 40] ^= 0x10;
	std::string wrongMagic = bytes;
	wrongMagic[0] = 'X';
	std::string newerVersion = bytes;
	newerVersion[8] = 9;
	// After the set's name, modality and override comes its settings text (length, then text), then the
	// selection count: a count that the payload cannot hold is refused before any index is read.
	uint32_t settingsLength = 0;
	// The file header takes 16 bytes and the block header 24. The name is empty, so its length,
	// the modality and the override take 12 more, which puts the settings length at byte 52.
	std::memcpy(&settingsLength, bytes.data() + 16 + 24 + 12, 4);
	auto withU32At = [&](size_t offset, uint32_t v) {
		std::string b = bytes;
		std::memcpy(b.data() + offset, &v, 4);
		return b;
	};
	// The count lies behind the settings, at 56 + settingsLength, and claims 16,777,215 indices.
	// Resealing makes the checksums agree, so the refusal has to come from the payload reader.
	const std::string hugeSelection = NativeFileFraming::reseal(withU32At(16 + 24 + 16 + settingsLength, (1u << 24) - 1));
	// The rows without reseal are to be caught by the framing, those with it by the reading of the
	// payload. The cut of 7 bytes takes off part of the trailer, and that alone has to refuse the
	// file.
	const Case cases[] = {
		{"empty", "", "too short"},
		{"selection count beyond the payload", hugeSelection, "damaged image-set header"},
		{"wrong magic", wrongMagic, "wrong magic"},
		{"newer version", newerVersion, "version"},
		{"truncated header", bytes.substr(0, 16 + 10), "no trailer"},
		{"truncated payload", bytes.substr(0, bytes.size() - 7), "no trailer"},
		{"flipped payload byte", flipped, "checksum"},
		{"huge block length", withU64At(16 + 8, uint64_t(1) << 62), "block header at byte 16 is damaged"},
		// The payload starts with the set's empty name (4 bytes), then the modality and its override.
		{"unknown modality", NativeFileFraming::reseal(withI32At(16 + 24 + 4, 3801088)), "invalid modality"},
		{"unknown modality override", NativeFileFraming::reseal(withI32At(16 + 24 + 8, 5)), "invalid modality"},
	};
	for (const Case& c : cases)
	{
		const std::string path = tempPath("damaged.ostf");
		writeFile(path, c.content);
		// The recorder has to exist before the load, since it must catch the message: the reason
		// is expected in the log as well as in errorMessage.
		LogRecorder rec(0);
		DataList list;
		OstrelanFile in(path);
		EXPECT_FALSE(in.load(list)) << c.name;
		EXPECT_EQ(list.size(), 0) << c.name;
		EXPECT_NE(in.errorMessage().find(c.message), std::string::npos) << c.name << ": " << in.errorMessage();
		EXPECT_TRUE(rec.contains(4, "OstrelanFile", c.message)) << c.name;
	}

	DataList list;
	OstrelanFile missing(tempPath("does-not-exist.ostf"));
	EXPECT_FALSE(missing.load(list));
	EXPECT_NE(missing.errorMessage().find("does not exist"), std::string::npos);
}

TEST(OstrelanFile, PixelSizeFieldThatDoesNotFitIsRefused)
{
	// A consistent checksum over a payload whose frame claims more pixels than it holds: the reader must
	// check sizes against the payload, not trust the checksum alone.
	auto set = makeSet(PixelType::UShort, 1, 4, 4, 1, 1, 0.0);
	const std::string good = tempPath("size.ostf");
	OstrelanFile out(good);
	ASSERT_TRUE(out.save({set.get()}));
	std::string bytes = readFile(good);
	// The frame width is the second int32 of the frame header; find it after the set header by value.
	const std::string widthPattern("\x03\x14\x00\x00\x04\x00\x00\x00", 8);	// type 5123, width 4
	// The settings text before the frame header can vary in length, so the place is found by value
	// and not by a fixed offset.
	size_t at = bytes.find(widthPattern);
	ASSERT_NE(at, std::string::npos);
	// A width of 4000 with height 4 and 2 bytes per pixel claims 32,000 bytes where the payload
	// holds 32 bytes of pixels.
	int32_t bigWidth = 4000;
	std::memcpy(bytes.data() + at + 4, &bigWidth, 4);
	// Recompute the checksums so that only the size check can catch it.
	bytes = NativeFileFraming::reseal(bytes);
	writeFile(good, bytes);
	DataList list;
	OstrelanFile in(good);
	EXPECT_FALSE(in.load(list));
	EXPECT_NE(in.errorMessage().find("pixel data size"), std::string::npos) << in.errorMessage();
}

TEST(OstrelanFile, VolumeWithoutAFinitePositiveSpacingIsRefused)
{
	// A spacing the image cannot take must not turn into a spacing of 1 on the way in.
	auto set = makeSet(PixelType::Float, 1, 4, 4, 4, 1, 0.0);
	const std::string path = tempPath("spacing.ostf");
	OstrelanFile out(path);
	ASSERT_TRUE(out.save({set.get()}));
	const std::string bytes = readFile(path);
	// makeSet gives frame 0 this spacing; its 24 bytes serve as the pattern that finds the field
	// in the file.
	const double stored[3] = {0.5, 0.25, 2.0};
	const size_t at = bytes.find(std::string(reinterpret_cast<const char*>(stored), sizeof(stored)));
	ASSERT_NE(at, std::string::npos);

	const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
	// Zero, NaN, a negative number and infinity, spread over the axes; the message has to show the
	// whole spacing with the bad value in its place.
	const struct
	{
		int axis;
		double value;
		const char* message;
	} cases[] = {
		{0, 0.0, "invalid spacing (0, 0.25, 2)"},
		{1, nan, "invalid spacing (0.5, nan, 2)"},
		{2, -1.0, "invalid spacing (0.5, 0.25, -1)"},
		{0, inf, "invalid spacing (inf, 0.25, 2)"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.message);
		std::string damaged = bytes;
		std::memcpy(damaged.data() + at + 8 * size_t(c.axis), &c.value, 8);
		writeFile(path, NativeFileFraming::reseal(damaged));
		LogRecorder rec(0);
		DataList list;
		OstrelanFile in(path);
		EXPECT_FALSE(in.load(list));
		EXPECT_EQ(list.size(), 0);
		EXPECT_NE(in.errorMessage().find(c.message), std::string::npos) << in.errorMessage();
	}

	// The file as saved loads with its spacing.
	writeFile(path, bytes);
	DataList list;
	OstrelanFile in(path);
	ASSERT_TRUE(in.load(list)) << in.errorMessage();
	const auto* loaded = dynamic_cast<SharedImageSet*>(list.get(0));
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(loaded->get(0)->spacing(), Eigen::Vector3d(0.5, 0.25, 2.0));
}

TEST(OstrelanFile, SaveNeverDestroysAnExistingFileOnFailure)
{
	const std::string path = tempPath("keep.ostf");
	writeFile(path, "precious");
	OstrelanFile out(path);
	// A null object makes the save fail. The old content has to survive, so the target must not be
	// emptied before the new file is complete.
	EXPECT_FALSE(out.save({nullptr}));
	EXPECT_EQ(readFile(path), "precious");
}

namespace
{
	/// A handler that stores a marker text for sets whose name starts with "plug".
	class MarkerPlugin : public OstrelanFilePlugin
	{
	public:
		// Static, so that the test can read it without the handler, which OstrelanFile owns once
		// it is added.
		static inline std::string lastRead;
		std::unique_ptr<Data> createData(uint32_t type, uint32_t n) override
		{
			if (type != 77 || n == 0)
				return nullptr;
			return std::make_unique<SharedImageSet>();
		}
		// Zero stands for no block of this handler: the set without a matching name is stored as a
		// plain image set.
		uint32_t dataBlockType(const Data* d) override { return d->name().rfind("plug", 0) == 0 ? 77 : 0; }
		bool readData(uint32_t, Data* d, std::istream& in) override
		{
			std::string text;
			// The text holds no line break, so getline takes the rest of the stream. The test
			// compares it whole, which also shows that the stream ends with this block's payload.
			std::getline(in, text);
			lastRead = text;
			return d != nullptr;
		}
		bool writeData(const Data*, std::ostream& out) override
		{
			out << "written by the handler";
			// False does not fail the save here: the test expects the frames to be stored as well
			// and to return in the object that createData made.
			return false;
		}
	};
}

TEST(OstrelanFile, PluginBlocksCreateTheObjectThatTheImageBlockFills)
{
	auto plugin = std::make_unique<MarkerPlugin>();
	// Ownership moves to OstrelanFile below; the plain pointer is kept to tell removePlugin which
	// handler to take out.
	const OstrelanFilePlugin* raw = plugin.get();
	OstrelanFile::addPlugin(std::move(plugin));

	auto set = makeSet(PixelType::Float, 2, 3, 3, 1, 1, 2.0);
	set->setName("plugged");
	auto plain = makeSet(PixelType::UByte, 1, 2, 2, 1, 1, 3.0);
	const std::string path = tempPath("plugin.ostf");
	OstrelanFile out(path);
	ASSERT_TRUE(out.save({set.get(), plain.get()}));

	DataList list;
	OstrelanFile in(path);
	ASSERT_TRUE(in.load(list)) << in.errorMessage();
	ASSERT_EQ(list.size(), 2);
	auto back = dynamic_cast<SharedImageSet*>(list.get(0));
	ASSERT_NE(back, nullptr);
	expectSameSet(*set, *back);
	EXPECT_EQ(back->name(), "plugged");
	EXPECT_EQ(MarkerPlugin::lastRead, "written by the handler");
	// Has to come before the second load, which needs block type 77 to be unknown.
	EXPECT_TRUE(OstrelanFile::removePlugin(raw));

	// Without the handler the block is skipped with a warning and the frames still load.
	LogRecorder rec(0);
	DataList again;
	OstrelanFile in2(path);
	ASSERT_TRUE(in2.load(again));
	EXPECT_EQ(again.size(), 2);
	EXPECT_TRUE(rec.contains(3, "OstrelanFile", "unknown type 77"));
}

namespace
{
	/// A saved file of two sets and a group naming both, for the damage tables.
	std::string savedFileWithGroup()
	{
		// The blocks come in the order first set, second set, group; the damage tests index them
		// that way.
		auto a = makeSet(PixelType::Float, 2, 3, 2, 1, 1, 1.0);
		auto b = makeSet(PixelType::UByte, 1, 2, 2, 1, 1, 2.0);
		OstrelanFileGroup group(5);
		group.addData(a.get(), 1);
		group.addData(b.get(), 3);
		const std::string path = tempPath("framed.ostf");
		OstrelanFile out(path);
		out.addGroup(&group);
		// EXPECT and not ASSERT, because ASSERT returns without a value and this function returns
		// a string.
		EXPECT_TRUE(out.save({a.get(), b.get()})) << out.errorMessage();
		return readFile(path);
	}

	/// Loads the bytes into a list and a group that already hold something; true when the load succeeded.
	/// A failed load must leave both as they were and give a reason.
	bool loadKeepsStateOnFailure(const std::string& bytes, const std::string& name, std::string& error)
	{
		const std::string path = tempPath("damaged-table.ostf");
		writeFile(path, bytes);
		auto earlier = makeSet(PixelType::Float, 1, 1, 1, 1, 1, 0.0);
		DataList list;
		list.add(earlier.release());
		// The group has the number of the one in the saved file, so a load that filled it before
		// failing would show in the checks below.
		OstrelanFileGroup group(5);
		group.properties().setParam("before", 1);
		Data* kept = list.get(0);
		group.addData(kept, 4);
		LogRecorder rec(0);
		OstrelanFile in(path);
		in.addGroup(&group);
		const bool loaded = in.load(list);
		error = in.errorMessage();
		if (!loaded)
		{
			EXPECT_EQ(list.size(), 1) << name;
			EXPECT_EQ(list.get(0), kept) << name;
			EXPECT_EQ(group.data(), std::vector<Data*>{kept}) << name;
			EXPECT_EQ(group.usage(kept), 4) << name;
			EXPECT_TRUE(group.properties().contains("before")) << name;
			EXPECT_FALSE(group.found()) << name;
			EXPECT_FALSE(error.empty()) << name;
			EXPECT_TRUE(rec.contains(4, "OstrelanFile", error)) << name;
		}
		return loaded;
	}
}

TEST(OstrelanFile, EveryByteOfEveryBlockHeaderIsProtected)
{
	const std::string bytes = savedFileWithGroup();
	const auto blocks = NativeFileFraming::blocks(bytes);
	ASSERT_EQ(blocks.size(), 3u);
	std::string error;
	// The intact file has to load, or the refusals below would prove nothing.
	ASSERT_TRUE(loadKeepsStateOnFailure(bytes, "intact", error)) << error;
	for (const auto& b : blocks)
		for (size_t byte = 0; byte < NativeFileFraming::blockHeaderSize; ++byte)
		{
			// One bit per byte, a different one in each byte of a field.
			std::string damaged = bytes;
			// Byte 10 of a header, for example, gets bit 2 flipped. With three headers of 24 bytes
			// this makes 72 damaged files, among them those with a flipped bit in the stored
			// checksums themselves.
			damaged[b.offset + byte] ^= char(1 << (byte % 8));
			const std::string name = "block at " + std::to_string(b.offset) + ", byte " + std::to_string(byte);
			EXPECT_FALSE(loadKeepsStateOnFailure(damaged, name, error)) << name;
		}
}

TEST(OstrelanFile, CutsAtBlockBoundariesMissingTrailersAndUnknownFlagsAreRefused)
{
	const std::string bytes = savedFileWithGroup();
	const auto blocks = NativeFileFraming::blocks(bytes);
	ASSERT_EQ(blocks.size(), 3u);
	struct Case
	{
		std::string name;
		std::string content;
		const char* message;
	};
	std::vector<Case> cases;
	// Every block boundary, from right after the file header to right before the trailer.
	for (const auto& b : blocks)
		cases.push_back({"cut at byte " + std::to_string(b.offset), bytes.substr(0, b.offset), "no trailer"});
	cases.push_back({"cut before the trailer", bytes.substr(0, bytes.size() - NativeFileFraming::trailerSize), "no trailer"});
	// A cut whose rest is framed again still misses the blocks that the trailer counted.
	std::string recounted = NativeFileFraming::reseal(bytes.substr(0, blocks[2].offset));
	// Bytes 8 to 11 of the trailer are the block count. Copying the old 3 over the new 2 leaves
	// the whole-file checksum correct, because it does not cover the trailer, so the count check
	// is the one left to refuse the file.
	std::memcpy(recounted.data() + recounted.size() - 8, bytes.data() + bytes.size() - 8, 4);
	cases.push_back({"trailer of the whole file after a cut", recounted, "the trailer counts 3 blocks, the file holds 2"});
	std::string wrongCount = bytes;
	// Turns the count from 3 into 2.
	wrongCount[bytes.size() - 8] ^= 1;
	cases.push_back({"trailer count", wrongCount, "trailer counts"});
	for (int bit = 0; bit < 32; ++bit)
	{
		std::string flagged = bytes;
		// The flags are the 32 bits from byte 12 on: bit 9 is mask 2 in byte 13. The whole-file
		// checksum is off too, yet the error has to name the flags.
		flagged[12 + bit / 8] ^= char(1 << (bit % 8));
		cases.push_back({"flag bit " + std::to_string(bit), flagged, "flags"});
	}
	for (const Case& c : cases)
	{
		std::string error;
		EXPECT_FALSE(loadKeepsStateOnFailure(c.content, c.name, error)) << c.name;
		EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
	}
}

TEST(OstrelanFile, GroupItemNamingADataObjectThatTheFileDoesNotHoldIsRefused)
{
	std::string bytes = savedFileWithGroup();
	const auto blocks = NativeFileFraming::blocks(bytes);
	ASSERT_EQ(blocks[2].type, 0x4F530002u);
	// The group payload ends with its second item: number 2, usage 3. Name object 9 instead.
	const size_t end = blocks[2].offset + NativeFileFraming::blockHeaderSize + size_t(blocks[2].length);
	uint32_t number = 0;
	std::memcpy(&number, bytes.data() + end - 8, 4);
	ASSERT_EQ(number, 2u);
	number = 9;
	std::memcpy(bytes.data() + end - 8, &number, 4);
	std::string error;
	EXPECT_FALSE(loadKeepsStateOnFailure(NativeFileFraming::reseal(bytes), "group item 9", error));
	EXPECT_NE(error.find("group 5 names data object 9"), std::string::npos) << error;

	OstrelanFileGroup group(5);
	// Reads the file that loadKeepsStateOnFailure has just written. A load of the meta information
	// must refuse the dangling reference too, although it hands out no data.
	OstrelanFile meta(tempPath("damaged-table.ostf"));
	meta.addGroup(&group);
	EXPECT_FALSE(meta.loadMetaInfo());
	EXPECT_FALSE(group.found());
}

TEST(OstrelanFile, FilesOfTheFirstVersionStillLoad)
{
	// Written by the first version of the format: two sets and group 7 naming both.
	OstrelanFileGroup group(7);
	DataList list;
	OstrelanFile in(std::string(OSTRELAN_TEST_DATA_DIR) + "/file/version1.ostf");
	in.addGroup(&group);
	ASSERT_TRUE(in.load(list)) << in.errorMessage();
	ASSERT_EQ(list.size(), 2);
	auto set = dynamic_cast<SharedImageSet*>(list.get(0));
	auto gain = dynamic_cast<SharedImageSet*>(list.get(1));
	ASSERT_TRUE(set && gain);
	EXPECT_EQ(set->name(), "version1");
	ASSERT_EQ(set->size(), 2);
	// Pixels count up from 1 within a frame and start 100 higher in the second, so index 2 of
	// frame 1 is 103.
	for (int f = 0; f < 2; ++f)
	{
		const auto* p = static_cast<const uint16_t*>(set->mem(f)->data());
		for (int i = 0; i < 6; ++i)
			EXPECT_EQ(p[i], 100 * f + i + 1);
		EXPECT_EQ(set->get(f)->matrixToWorld()(0, 3), 10.0 + f);
	}
	EXPECT_EQ(static_cast<const float*>(gain->mem(0)->data())[3], 1.5f);
	double kV = 0.0;
	EXPECT_TRUE(set->properties().param("kV", kV));
	EXPECT_EQ(kV, 90.0);
	EXPECT_TRUE(group.found());
	EXPECT_EQ(group.data(), (std::vector<Data*>{set, gain}));
	EXPECT_EQ(group.usage(gain), 3);

	// Saved again, it is written in the present version.
	const std::string path = tempPath("upgraded.ostf");
	OstrelanFile out(path);
	ASSERT_TRUE(out.save({set, gain}));
	const std::string bytes = readFile(path);
	uint32_t version = 0;
	std::memcpy(&version, bytes.data() + 8, 4);
	EXPECT_EQ(version, OstrelanFile::version);
	// Checked against the literal as well, so that raising the constant alone makes this test
	// fail.
	EXPECT_EQ(version, 2u);
	DataList again;
	OstrelanFile back(path);
	ASSERT_TRUE(back.load(again)) << back.errorMessage();
	EXPECT_EQ(again.size(), 2);
}

TEST(OstrelanFile, SettingsThatCouldNotBeReadBackStopTheSave)
{
	const std::string path = tempPath("deep-settings.ostf");
	writeFile(path, "precious");
	auto set = makeSet(PixelType::Float, 1, 2, 2, 1, 1, 0.0);
	Properties* block = &set->properties();
	// block moves down one level per turn, so the settings end up 300 levels deep, beyond the 256
	// that loading accepts. The save has to notice this before it replaces the existing file.
	for (int i = 0; i < 300; ++i)
		block = block->addSubProperties("L");
	LogRecorder rec(0);
	OstrelanFile out(path);
	EXPECT_FALSE(out.save({set.get()}));
	EXPECT_NE(out.errorMessage().find("cannot be stored"), std::string::npos) << out.errorMessage();
	EXPECT_TRUE(rec.contains(4, "Core.PropertiesIO", "more than the 256 that loading accepts"));
	EXPECT_EQ(readFile(path), "precious");
}

TEST(OstrelanFile, AHandlerThatCannotReadItsBlockFailsTheLoad)
{
	// Makes the object and writes its block, but refuses on reading. An unknown block type is
	// skipped, whereas a refusal by the handler responsible has to fail the load.
	class RefusingPlugin : public OstrelanFilePlugin
	{
	public:
		std::unique_ptr<Data> createData(uint32_t type, uint32_t) override
		{
			return type == 78 ? std::make_unique<SharedImageSet>() : nullptr;
		}
		uint32_t dataBlockType(const Data* d) override { return d->name() == "refused" ? 78 : 0; }
		bool readData(uint32_t, Data*, std::istream&) override { return false; }
		bool writeData(const Data*, std::ostream& out) override
		{
			out << "payload";
			return true;
		}
	};
	auto plugin = std::make_unique<RefusingPlugin>();
	const OstrelanFilePlugin* raw = plugin.get();
	OstrelanFile::addPlugin(std::move(plugin));
	auto set = makeSet(PixelType::Float, 1, 2, 2, 1, 1, 0.0);
	set->setName("refused");
	const std::string path = tempPath("refused.ostf");
	OstrelanFile out(path);
	ASSERT_TRUE(out.save({set.get()}));
	DataList list;
	OstrelanFile in(path);
	EXPECT_FALSE(in.load(list));
	EXPECT_EQ(list.size(), 0);
	EXPECT_NE(in.errorMessage().find("could not read data object 1"), std::string::npos) << in.errorMessage();
	EXPECT_TRUE(OstrelanFile::removePlugin(raw));
}

// Frames that live on the GPU only are read back one at a time for the save and stay GPU-only; the file
// holds their pixels. A frame that has a CPU copy keeps it.
TEST(OstrelanFile, GpuOnlyFramesAreSavedWithoutKeepingCpuCopies)
{
	auto set = makeSet(PixelType::UShort, 3, 5, 4, 2, 1, 3.0);
	// Equal arguments give equal pixels, so the loaded file can be compared with this set instead
	// of reading back the GPU-only frames.
	auto reference = makeSet(PixelType::UShort, 3, 5, 4, 2, 1, 3.0);
	// Frame 1 keeps its CPU copy, so one save covers both kinds of frame.
	for (int i : {0, 2})
		ASSERT_TRUE(set->get(i)->makeExclusive(Image::OpenGL)) << "a GL context is needed";
	const std::string path = tempPath("gpuonly.ostf");
	OstrelanFile out(path);
	ASSERT_TRUE(out.save({set.get()})) << out.errorMessage();
	EXPECT_FALSE(set->get(0)->hasMem());
	EXPECT_TRUE(set->get(1)->hasMem());
	EXPECT_FALSE(set->get(2)->hasMem());

	DataList loaded;
	OstrelanFile in(path);
	ASSERT_TRUE(in.load(loaded)) << in.errorMessage();
	auto* back = dynamic_cast<SharedImageSet*>(loaded.get(0));
	ASSERT_NE(back, nullptr);
	expectSameSet(*reference, *back);
	std::remove(path.c_str());
}

// Whatever stops a save (memory running out while a block is composed, any other exception of a handler)
// ends it with false and the reason: the existing file keeps its bytes and no temporary is left.
TEST(OstrelanFile, AnExceptionWhileSavingFailsTheSaveAndLeavesNoTemporary)
{
	// Throws from within the writing of a block, by way of a function that the test exchanges for
	// each case.
	class ThrowingPlugin : public OstrelanFilePlugin
	{
	public:
		std::function<void()> raise;
		std::unique_ptr<Data> createData(uint32_t, uint32_t) override { return nullptr; }
		uint32_t dataBlockType(const Data* d) override { return d->name() == "throws" ? 79 : 0; }
		bool readData(uint32_t, Data*, std::istream&) override { return false; }
		bool writeData(const Data*, std::ostream&) override
		{
			raise();
			return true;
		}
	};
	// bad_alloc is to be reported in words of its own, the other two with the text they were
	// thrown with.
	const struct
	{
		const char* name;
		std::function<void()> raise;
		const char* reason;
	} cases[] = {
		{"memory runs out", [] { throw std::bad_alloc(); }, "there is not enough memory to write it"},
		{"a logic error", [] { throw std::length_error("block too long"); }, "block too long"},
		{"a run-time error", [] { throw std::runtime_error("device gone"); }, "device gone"},
	};
	auto plugin = std::make_unique<ThrowingPlugin>();
	ThrowingPlugin* raw = plugin.get();
	OstrelanFile::addPlugin(std::move(plugin));
	auto set = makeSet(PixelType::Float, 1, 2, 2, 1, 1, 0.0);
	set->setName("throws");
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		raw->raise = c.raise;
		const std::string path = tempPath("throwing.ostf");
		writeFile(path, "precious");
		// What an earlier version of this test left beside it.
		std::remove((path + ".partial").c_str());
		OstrelanFile out(path);
		// Starts as true, so that an exception leaving save, which would skip the assignment, also
		// fails the next check.
		bool saved = true;
		EXPECT_NO_THROW(saved = out.save({set.get()}));
		EXPECT_FALSE(saved);
		EXPECT_NE(out.errorMessage().find(c.reason), std::string::npos) << out.errorMessage();
		EXPECT_EQ(readFile(path), "precious");
		EXPECT_EQ(temporariesOf(path), std::vector<std::string>{});
		std::remove(path.c_str());
	}
	EXPECT_TRUE(OstrelanFile::removePlugin(raw));
}

// A temporary that an earlier, interrupted save left behind is replaced by the next successful save.
TEST(OstrelanFile, ASuccessfulSaveRemovesALeftoverTemporary)
{
	const std::string path = tempPath("leftover.ostf");
	// No target exists here, so the save creates the file while the old temporary lies beside it.
	std::remove(path.c_str());
	writeFile(path + ".partial", "half of an earlier file");
	auto set = makeSet(PixelType::Float, 1, 2, 2, 1, 1, 0.0);
	OstrelanFile out(path);
	ASSERT_TRUE(out.save({set.get()}));
	EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
	DataList list;
	OstrelanFile in(path);
	ASSERT_TRUE(in.load(list)) << in.errorMessage();
	EXPECT_EQ(list.size(), 1);
	std::remove(path.c_str());
}

// A save that starts while another save of the same name is under way (here from inside the first one's
// block handler) writes its own temporary: both succeed, and the file left is the complete file of the
// save that finished last, byte for byte, with no temporary beside it.
TEST(OstrelanFile, TwoSavesOfOneNameAtOnceEachWriteTheirOwnFile)
{
	// Runs a function in the middle of writing its block. It claims sets named "outer" alone, so
	// the unnamed inner set does not call it again and the nesting ends after one level.
	class NestingPlugin : public OstrelanFilePlugin
	{
	public:
		std::function<void()> during;
		std::unique_ptr<Data> createData(uint32_t, uint32_t) override { return nullptr; }
		uint32_t dataBlockType(const Data* d) override { return d->name() == "outer" ? 80 : 0; }
		bool readData(uint32_t, Data*, std::istream&) override { return false; }
		bool writeData(const Data*, std::ostream& out) override
		{
			// Empty while the reference is saved, so that save runs without nesting.
			if (during)
				during();
			out << "outer block";
			return true;
		}
	};
	auto plugin = std::make_unique<NestingPlugin>();
	NestingPlugin* raw = plugin.get();
	OstrelanFile::addPlugin(std::move(plugin));
	auto outer = makeSet(PixelType::Float, 2, 16, 16, 1, 1, 1.0);
	outer->setName("outer");
	auto inner = makeSet(PixelType::Float, 1, 2, 2, 1, 1, 5.0);
	const std::string path = tempPath("nested.ostf"), reference = tempPath("nested-reference.ostf");
	// The same set saved undisturbed gives the bytes to expect; during must still be unset at this
	// point.
	ASSERT_TRUE(OstrelanFile(reference).save({outer.get()}));

	bool innerSaved = false;
	// The inner save runs from start to end while the outer one is inside writeData, so the outer
	// one finishes last and its content must be the one left. innerSaved starts as false and so
	// also shows that the handler ran.
	raw->during = [&] { innerSaved = OstrelanFile(path).save({inner.get()}); };
	OstrelanFile out(path);
	EXPECT_TRUE(out.save({outer.get()})) << out.errorMessage();
	EXPECT_TRUE(innerSaved);
	EXPECT_EQ(readFile(path), readFile(reference));
	EXPECT_EQ(temporariesOf(path), std::vector<std::string>{});
	EXPECT_TRUE(OstrelanFile::removePlugin(raw));
	std::remove(path.c_str());
	std::remove(reference.c_str());
}
