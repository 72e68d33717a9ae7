// `ostrelan export` and `run --out` to NRRD and MetaImage: the headers are read back with a parser of
// this test's own (not the writer's code) and every voxel is compared; a numpy check loads the payload
// the way other toolkits' Python readers do.

#include "tests/ct/plugin/AppTestUtils.h"

#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/io/ScopedConeBeamBlock.h"

#include "host/file/OstrelanFile.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::AppTest;

namespace
{
	constexpr int W = 5, H = 4, D = 3;

	float voxel(int x, int y, int z) { return float(x) + 10.0f * float(y) + 100.0f * float(z) + 0.5f; }

	/// A header of "key: value" (NRRD) or "key = value" (MetaImage) lines and the bytes after it.
	struct ImageFile
	{
		std::map<std::string, std::string> fields;
		std::string payload;
	};

	ImageFile parse(const std::string& text, bool nrrd)
	{
		ImageFile f;
		const std::string end = nrrd ? "\n\n" : "ElementDataFile = LOCAL\n";
		const size_t at = text.find(end);
		if (at == std::string::npos)
			return f;
		f.payload = text.substr(at + end.size());
		std::istringstream lines(text.substr(0, at + (nrrd ? 1 : end.size())));
		std::string line;
		while (std::getline(lines, line))
		{
			const size_t sep = line.find(nrrd ? ": " : " = ");
			if (line.empty() || line[0] == '#' || sep == std::string::npos)
				continue;
			f.fields[line.substr(0, sep)] = line.substr(sep + (nrrd ? 2 : 3));
		}
		return f;
	}

	std::vector<double> numbers(std::string text)
	{
		for (char& c : text)
			if (c == '(' || c == ')' || c == ',')
				c = ' ';
		std::istringstream in(text);
		std::vector<double> v;
		double x = 0.0;
		while (in >> x)
			v.push_back(x);
		return v;
	}

	class OstrelanAppExport : public ProgramTest
	{
	};
}

TEST_F(OstrelanAppExport, AVolumeLandsWhereItsWorldMatrixPutsIt)
{
	auto image = MemImage::create(ImageDescriptor(PixelType::Float, W, H, D));
	auto* values = static_cast<float*>(image->data());
	for (int z = 0; z < D; ++z)
		for (int y = 0; y < H; ++y)
			for (int x = 0; x < W; ++x)
				values[(z * H + y) * W + x] = voxel(x, y, z);
	SharedImageSet set(std::move(image));
	set.setModality(Data::CT);
	const Eigen::Vector3d spacing(0.5, 1.25, 2.0);
	ASSERT_TRUE(set.get(0)->setSpacing(spacing, true));
	Eigen::Matrix4d imageToWorld = Eigen::Matrix4d::Identity();
	const Eigen::Matrix3d R = (Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, 2, 3).normalized())).toRotationMatrix();
	imageToWorld.block<3, 3>(0, 0) = R;
	imageToWorld.block<3, 1>(0, 3) = Eigen::Vector3d(10.0, -20.0, 5.0);
	set.get(0)->setMatrixToWorld(imageToWorld);
	ASSERT_TRUE(OstrelanFile(path("volume.ost")).save({&set}));

	// Voxel centres at integer positions, the image centre at the middle voxel: the first voxel's centre
	// lies half the extent minus half a voxel from the centre, along each rotated axis.
	const Eigen::Vector3d firstInImage(-(W - 1) / 2.0 * spacing.x(), -(H - 1) / 2.0 * spacing.y(), -(D - 1) / 2.0 * spacing.z());
	const Eigen::Vector3d origin = R * firstInImage + Eigen::Vector3d(10.0, -20.0, 5.0);

	for (const char* name : {"volume.nrrd", "volume.mha"})
	{
		SCOPED_TRACE(name);
		const bool nrrd = std::string(name).find(".nrrd") != std::string::npos;
		// The host's process writes the first file; the same command runs here for the second.
		const std::string command = "export " + path("volume.ost") + " " + path(name);
		const Outcome o = nrrd ? run(command) : runHere(command);
		ASSERT_EQ(o.exitCode, 0) << o.err;
		const ImageFile f = parse(readFile(path(name)), nrrd);
		std::vector<double> directions;
		if (nrrd)
		{
			EXPECT_EQ(f.fields.at("type"), "float");
			EXPECT_EQ(f.fields.at("dimension"), "3");
			EXPECT_EQ(f.fields.at("sizes"), "5 4 3");
			EXPECT_EQ(f.fields.at("encoding"), "raw");
			EXPECT_EQ(f.fields.at("endian"), "little");
			const std::vector<double> o3 = numbers(f.fields.at("space origin"));
			ASSERT_EQ(o3.size(), 3u);
			EXPECT_LT((Eigen::Vector3d(o3[0], o3[1], o3[2]) - origin).norm(), 1e-9);
			// The space directions hold each axis's direction scaled by its spacing.
			const std::vector<double> d = numbers(f.fields.at("space directions"));
			ASSERT_EQ(d.size(), 9u);
			for (int axis = 0; axis < 3; ++axis)
				for (int row = 0; row < 3; ++row)
					EXPECT_NEAR(d[axis * 3 + row], R(row, axis) * spacing[axis], 1e-12) << axis << " " << row;
		}
		else
		{
			EXPECT_EQ(f.fields.at("ObjectType"), "Image");
			EXPECT_EQ(f.fields.at("NDims"), "3");
			EXPECT_EQ(f.fields.at("ElementType"), "MET_FLOAT");
			EXPECT_EQ(f.fields.at("DimSize"), "5 4 3");
			EXPECT_EQ(f.fields.at("BinaryDataByteOrderMSB"), "False");
			const std::vector<double> s = numbers(f.fields.at("ElementSpacing"));
			ASSERT_EQ(s.size(), 3u);
			EXPECT_LT((Eigen::Vector3d(s[0], s[1], s[2]) - spacing).norm(), 1e-12);
			const std::vector<double> o3 = numbers(f.fields.at("Offset"));
			ASSERT_EQ(o3.size(), 3u);
			EXPECT_LT((Eigen::Vector3d(o3[0], o3[1], o3[2]) - origin).norm(), 1e-9);
			// The direction of axis i is the i-th group of three.
			const std::vector<double> d = numbers(f.fields.at("TransformMatrix"));
			ASSERT_EQ(d.size(), 9u);
			for (int axis = 0; axis < 3; ++axis)
				for (int row = 0; row < 3; ++row)
					EXPECT_NEAR(d[axis * 3 + row], R(row, axis), 1e-12) << axis << " " << row;
		}
		ASSERT_EQ(f.payload.size(), size_t(W * H * D) * sizeof(float));
		std::vector<float> read(W * H * D);
		std::memcpy(read.data(), f.payload.data(), f.payload.size());
		for (int z = 0; z < D; ++z)
			for (int y = 0; y < H; ++y)
				for (int x = 0; x < W; ++x)
					ASSERT_EQ(read[(z * H + y) * W + x], voxel(x, y, z)) << x << " " << y << " " << z;

		// The same payload as a Python reader with numpy takes it: x fastest, then y, then z.
		// The system's interpreter, whose numpy comes with the distribution.
		const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
		const Outcome numpy = runShell(python + " -c 'import numpy' 2>/dev/null", path("numpy"));
		if (numpy.exitCode != 0)
		{
			std::cout << "numpy is not installed: the Python check is skipped\n";
			continue;
		}
		const std::string script =
			"import numpy, sys\n"
			"data = open(sys.argv[1], 'rb').read()\n"
			"end = b'\\n\\n' if sys.argv[1].endswith('.nrrd') else b'ElementDataFile = LOCAL\\n'\n"
			"a = numpy.frombuffer(data[data.index(end) + len(end):], dtype='<f4').reshape(3, 4, 5)\n"
			"z, y, x = numpy.meshgrid(range(3), range(4), range(5), indexing='ij')\n"
			"assert (a == x + 10 * y + 100 * z + 0.5).all()\n"
			"print('numpy ok')\n";
		{
			std::ofstream(path("check.py")) << script;
		}
		const Outcome py = runShell(python + " " + path("check.py") + " " + path(name), path("python"));
		EXPECT_EQ(py.exitCode, 0) << py.out << py.err;
		EXPECT_EQ(py.out, "numpy ok\n");
	}

	// A volume of one slice is a 2-D image: it keeps its placement as well.
	{
		SharedImageSet slice(MemImage::create(ImageDescriptor(PixelType::Float, W, H, 1)));
		slice.setModality(Data::CT);
		ASSERT_TRUE(slice.get(0)->setSpacing(spacing, true));
		slice.get(0)->setMatrixToWorld(imageToWorld);
		ASSERT_TRUE(OstrelanFile(path("slice.ost")).save({&slice}));
		const Outcome o = runHere("export " + path("slice.ost") + " " + path("slice.nrrd"));
		ASSERT_EQ(o.exitCode, 0) << o.err;
		const ImageFile f = parse(readFile(path("slice.nrrd")), true);
		EXPECT_EQ(f.fields.at("sizes"), "5 4 1");
		const std::vector<double> o3 = numbers(f.fields.at("space origin"));
		ASSERT_EQ(o3.size(), 3u);
		const Eigen::Vector3d sliceOrigin = R * Eigen::Vector3d(firstInImage.x(), firstInImage.y(), 0.0) + Eigen::Vector3d(10.0, -20.0, 5.0);
		EXPECT_LT((Eigen::Vector3d(o3[0], o3[1], o3[2]) - sliceOrigin).norm(), 1e-9);
	}

	// `run --out` takes the same formats.
	const Outcome r = runHere("run SheppLogan dim=6 extent=6 type=ushort --out " + path("phantom.mha"));
	ASSERT_EQ(r.exitCode, 0) << r.err;
	const ImageFile p = parse(readFile(path("phantom.mha")), false);
	EXPECT_EQ(p.fields.at("DimSize"), "6 6 6");
	EXPECT_EQ(p.fields.at("ElementType"), "MET_USHORT");
	EXPECT_EQ(p.payload.size(), 6u * 6u * 6u * 2u);

	const Outcome bad = runHere("export " + path("volume.ost") + " " + path("volume.png"));
	EXPECT_EQ(bad.exitCode, 2);
	EXPECT_NE(bad.err.find("export writes .nrrd or .mha files"), std::string::npos) << bad.err;
}

// A projection set is written as one 3-D stack, its frames in order.
TEST_F(OstrelanAppExport, AProjectionSetBecomesOneStackWithTheFramesInOrder)
{
	const CT::TestSets::ScopedConeBeamBlock block;
	auto projections = CT::TestSets::makeProjections(3, 4, 2, 0.5);
	for (int k = 0; k < 3; ++k)
	{
		auto* values = static_cast<float*>(projections->mem(k)->data());
		for (int i = 0; i < 8; ++i)
			values[i] = float(100 * k + i);
	}
	ASSERT_TRUE(OstrelanFile(path("projections.ost")).save({projections.get()}));
	// What an export killed half-way left behind is replaced by this one; nothing but the file remains.
	std::ofstream(path("stack.nrrd.partial")) << "half of an earlier export";
	const Outcome o = runHere("export " + path("projections.ost") + " " + path("stack.nrrd") + " --set 0");
	ASSERT_EQ(o.exitCode, 0) << o.err;
	for (const auto& entry : std::filesystem::directory_iterator(m_dir))
		EXPECT_TRUE(entry.path().extension() != ".partial" && entry.path().extension() != ".part") << entry.path();
	const ImageFile f = parse(readFile(path("stack.nrrd")), true);
	EXPECT_EQ(f.fields.at("sizes"), "4 2 3");
	const std::vector<double> d = numbers(f.fields.at("space directions"));
	EXPECT_EQ(d, (std::vector<double>{0.5, 0, 0, 0, 0.5, 0, 0, 0, 1}));
	ASSERT_EQ(f.payload.size(), 24u * sizeof(float));
	std::vector<float> read(24);
	std::memcpy(read.data(), f.payload.data(), f.payload.size());
	for (int k = 0; k < 3; ++k)
		for (int i = 0; i < 8; ++i)
			EXPECT_EQ(read[size_t(k) * 8 + i], float(100 * k + i)) << k << " " << i;

	const Outcome missing = runHere("export " + path("projections.ost") + " " + path("stack.mha") + " --set 1");
	EXPECT_EQ(missing.exitCode, 1);
	EXPECT_NE(missing.err.find("holds 1 image set, no image set 1"), std::string::npos) << missing.err;
}
