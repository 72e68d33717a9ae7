/*
 * Feeds NrrdImageIoAlgorithm with synthetic files and checks the frames, matrices and metadata it
 * produces. stack() and matrixFile() build the bytes of an image file and its companion matrix
 * file, the tests write them to a scratch folder, whole or cut short, and run() loads the image
 * path and hands back the resulting set. Expected pixels are scaled by 0.05, with small values and
 * border rows set to zero. The companion is found by file name alone, so the names given to the
 * two files matter as much as their content.
 */
#include "ct/io/NrrdImageIoAlgorithm.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "tests/ct/io/ProjectionFileTestUtils.h"

#include "host/core/Log.h"
#include "host/lib/DataList.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cstring>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace ProjectionFileTest;

namespace NrrdImageIoAlgorithmTest
{
	namespace
	{
		// The generated headers are plain filler and carry no dimensions, so these must equal the
		// frame size the reader assumes. One frame takes 616 * 480 * 4 = 1182720 bytes.
		constexpr int W = 616, H = 480;
		constexpr size_t kFrameBytes = size_t(W) * H * 4;

		// Copies the raw memory of the values, so T must be trivially copyable and the bytes are
		// in the byte order of the machine running the test.
		template <typename T>
		std::string bytesOf(const std::vector<T>& values)
		{
			std::string out(values.size() * sizeof(T), '\0');
			std::memcpy(out.data(), values.data(), out.size());
			return out;
		}

		/// Frames whose values are 1 + frame everywhere, with probes in frame 0.
		std::string stack(int frames)
		{
			std::vector<float> values(size_t(frames) * W * H);
			for (int f = 0; f < frames; ++f)
				std::fill_n(values.begin() + long(f) * W * H, W * H, 1.0f + float(f));
			const auto at = [&](int row, int x) -> float& { return values[size_t(row) * W + size_t(x)]; };
			// These three straddle the cut-off, which applies to the raw value before scaling:
			// 0.12 becomes 0, while 0.13 and 2.0 are kept and multiplied by 0.05.
			at(100, 3) = 0.12f;
			at(100, 4) = 2.0f;
			at(100, 5) = 0.13f;
			// Pairs on either side of the blanked border: rows 5 and 474 are expected to be zero,
			// rows 6 and 473 to survive.
			for (int row : {5, 6, 473, 474})
				at(row, 7) = 2.0f;
			return std::string(121, 'h') + bytesOf(values);
		}

		// Builds P = K * [R | t] with a different principal point and rotation for each k, so
		// swapped or repeated matrices show up. The last row of K is 0, 0, 1, hence P(2, 3) is 800
		// for every k and can safely serve as a divisor.
		ProjectiveGeometry::Matrix3x4d camera(int k)
		{
			Eigen::Matrix3d K;
			K << 1200, 0, 300 + k, 0, 1200, 240, 0, 0, 1;
			const Eigen::Matrix3d R = Eigen::AngleAxisd(0.1 * k, Eigen::Vector3d::UnitZ()).toRotationMatrix();
			const Eigen::Vector3d t(5, -3, 800);
			ProjectiveGeometry::Matrix3x4d P;
			P << K * R, K * t;
			return P;
		}

		/// The matrix file: 118 header bytes and the row-by-row doubles of `count` cameras.
		std::string matrixFile(int count)
		{
			// Each camera adds twelve doubles, 96 bytes, which is the record length the cut-off
			// tests below calculate with. Going element by element fixes the row order regardless
			// of how Eigen stores the matrix.
			std::vector<double> values;
			for (int k = 0; k < count; ++k)
				for (int r = 0; r < 3; ++r)
					for (int c = 0; c < 4; ++c)
						values.push_back(camera(k)(r, c));
			return std::string(118, 'm') + bytesOf(values);
		}

		// Loads one file and passes ownership of the first image to the caller, so the set
		// outlives the reader and its output list. The result is null when nothing could be
		// loaded; status is written only if a pointer is given.
		std::unique_ptr<SharedImageSet> run(const std::string& path, int* status = nullptr)
		{
			NrrdImageIoAlgorithm reader;
			reader.setLocation(path);
			reader.compute();
			if (status)
				*status = reader.status();
			OwningDataList output = reader.takeOutput();
			return output.extractFirstImage();
		}

		// Reads the pixel memory as float without checking the type, and uses W as the row stride,
		// so it suits only sets with the frame size above.
		float value(const SharedImageSet& set, int frame, int row, int x)
		{
			return static_cast<const float*>(set.mem(frame)->data())[size_t(row) * W + size_t(x)];
		}
	}

	TEST(NrrdImageIoAlgorithm, Basics)
	{
		EXPECT_TRUE(NrrdImageIoAlgorithm::createCompatible(DataList()));
		SharedImageSet some;
		EXPECT_FALSE(NrrdImageIoAlgorithm::createCompatible(DataList({&some})));
		Algorithm* created = nullptr;
		ASSERT_TRUE(NrrdImageIoAlgorithm::createCompatible(DataList(), &created));
		// The created algorithm belongs to the caller; holding it here frees it even when an
		// assertion below ends the test early.
		std::unique_ptr<Algorithm> owned(created);
		auto* reader = dynamic_cast<NrrdImageIoAlgorithm*>(created);
		ASSERT_NE(reader, nullptr);
		EXPECT_EQ(reader->ioMode(), IoAlgorithm::Load);
		EXPECT_EQ(reader->supportedLocations(), IoAlgorithm::File);
		EXPECT_EQ(reader->supportedFileExtensions(), std::vector<std::string>{"nrrd"});
	}

	TEST(NrrdImageIoAlgorithm, ReadsFramesMatricesAndFixedValues)
	{
		ScratchFolder folder("nrrd");
		// The extra dot in the name separates two rules: the name property stops at the first dot,
		// giving images_run3, while the matrix file is looked up with the whole remainder,
		// run3.final.nrrd.
		writeFile(folder / "images_run3.final.nrrd", stack(2));
		writeFile(folder / "matrices_run3.final.nrrd", matrixFile(2));
		int status = -1;
		auto set = run(folder / "images_run3.final.nrrd", &status);
		ASSERT_NE(set, nullptr);
		EXPECT_EQ(status, 0);
		ASSERT_EQ(set->size(), 2);
		EXPECT_EQ(set->mem(0)->width(), W);
		EXPECT_EQ(set->mem(0)->height(), H);
		EXPECT_EQ(set->mem(0)->type(), PixelType::Float);
		EXPECT_EQ(value(*set, 0, 100, 3), 0.0f);
		EXPECT_EQ(value(*set, 0, 100, 4), 0.05f * 2.0f);
		EXPECT_EQ(value(*set, 0, 100, 5), 0.05f * 0.13f) << "exactly the threshold is kept";
		EXPECT_EQ(value(*set, 0, 5, 7), 0.0f);
		EXPECT_EQ(value(*set, 0, 474, 7), 0.0f);
		EXPECT_EQ(value(*set, 0, 6, 7), 0.05f * 2.0f);
		EXPECT_EQ(value(*set, 0, 473, 7), 0.05f * 2.0f);
		// Frame 1 holds 2.0 everywhere, so an ordinary pixel gives 0.05 * 2.0, and row 0 shows
		// that the border is blanked in later frames too.
		EXPECT_EQ(value(*set, 1, 200, 200), 0.05f * 2.0f);
		EXPECT_EQ(value(*set, 1, 0, 200), 0.0f);

		std::string name;
		EXPECT_TRUE(set->properties().param("name", name));
		EXPECT_EQ(name, "images_run3");
		std::string fileName;
		EXPECT_TRUE(set->properties().param("filename", fileName));
		EXPECT_EQ(fileName, folder / "images_run3.final.nrrd");

		ASSERT_TRUE(CT::Utils::isConeBeamData(*set));
		const ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
		EXPECT_EQ(metadata.p_globalScaling.value(), 0.4);
		const ConeBeamGeometry& geometry = metadata.geometry();
		EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::DetSizeX], 616);
		// The vertical detector size is expected to be 616 as well, although the image height is
		// 480.
		EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::DetSizeY], 616);
		EXPECT_EQ(geometry.m_pars[ConeBeamGeometry::ReconSize], 250);
		ASSERT_EQ(geometry.m_projMatrices.size(), 2u);
		ASSERT_EQ(geometry.m_modelViewMatrices.size(), 2u);
		for (int k = 0; k < 2; ++k)
		{
			// The reader stores each camera as two OpenGL matrices. Their product is converted
			// back to a 3x4 matrix, since the split itself is not what is being compared.
			const Eigen::Matrix4d clip = geometry.m_projMatrices[size_t(k)] * geometry.m_modelViewMatrices[size_t(k)];
			ProjectiveGeometry::Matrix3x4d back = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(clip, W, H);
			const ProjectiveGeometry::Matrix3x4d expected = camera(k);
			// A projection matrix is defined only up to a factor, so the result is first scaled to
			// agree with the expected entry (2, 3).
			back *= expected(2, 3) / back(2, 3);
			EXPECT_LT((back - expected).norm(), 1e-9 * expected.norm()) << k;
		}
	}

	TEST(NrrdImageIoAlgorithm, OnlyWholeFramesAndMatrices)
	{
		ScratchFolder folder("nrrd-partial");
		// Two frames and a half; the matrix file holds one matrix and a half.
		writeFile(folder / "images_a.nrrd", stack(3).substr(0, 121 + 2 * kFrameBytes + kFrameBytes / 2));
		// 96 bytes make the first matrix and the remaining 50 are too few for a second one.
		writeFile(folder / "matrices_a.nrrd", matrixFile(2).substr(0, 118 + 96 + 50));
		LogRecorder log;
		auto set = run(folder / "images_a.nrrd");
		ASSERT_NE(set, nullptr);
		// The number of frames follows the image file alone; having fewer matrices leads to a
		// warning, not to dropped frames.
		EXPECT_EQ(set->size(), 2);
		const ConeBeamGeometry& geometry = ConeBeamMetadata::get(*set).geometry();
		EXPECT_EQ(geometry.m_projMatrices.size(), 1u);
		EXPECT_EQ(geometry.m_modelViewMatrices.size(), 1u);
		EXPECT_TRUE(log.contains(3, "CT.NrrdImageIoAlgorithm", "holds 1 whole matrices for 2 frames"));
	}

	TEST(NrrdImageIoAlgorithm, WithoutPrefixOrMatrixFileNoMatrices)
	{
		ScratchFolder folder("nrrd-plain");
		writeFile(folder / "scan.nrrd", stack(1));
		// Neither image may pick this up: scan.nrrd lacks the images_ prefix, and images_b.nrrd
		// would need matrices_b.nrrd.
		writeFile(folder / "matrices.nrrd", matrixFile(1));
		writeFile(folder / "images_b.nrrd", stack(1));
		for (const char* name : {"scan.nrrd", "images_b.nrrd"})
		{
			auto set = run(folder / name);
			ASSERT_NE(set, nullptr) << name;
			EXPECT_EQ(set->size(), 1);
			const ConeBeamMetadata& metadata = ConeBeamMetadata::get(*set);
			EXPECT_TRUE(metadata.geometry().m_projMatrices.empty()) << name;
			EXPECT_TRUE(metadata.geometry().m_modelViewMatrices.empty()) << name;
			// The fixed metadata values are set even when no matrices are found.
			EXPECT_EQ(metadata.p_globalScaling.value(), 0.4);
			EXPECT_EQ(metadata.geometry().m_pars[ConeBeamGeometry::DetSizeY], 616);
		}
	}

	TEST(NrrdImageIoAlgorithm, NothingToRead)
	{
		ScratchFolder folder("nrrd-nothing");
		// One byte less than a full frame, the longest file that still yields nothing.
		writeFile(folder / "short.nrrd", stack(1).substr(0, 121 + kFrameBytes - 1));
		{
			LogRecorder log;
			int status = -1;
			EXPECT_EQ(run(folder / "short.nrrd", &status), nullptr);
			EXPECT_EQ(status, 1);
			EXPECT_TRUE(log.contains(3, "CT.NrrdImageIoAlgorithm", "holds no whole frame"));
		}
		int status = -1;
		EXPECT_EQ(run(folder / "missing.nrrd", &status), nullptr);
		EXPECT_EQ(status, 1);
		EXPECT_EQ(run("", &status), nullptr);
		EXPECT_EQ(status, 1);

		NrrdImageIoAlgorithm saver(nullptr, IoAlgorithm::Save);
		// The file is complete and readable, so the failure below comes from the Save mode and not
		// from the input.
		writeFile(folder / "one.nrrd", stack(1));
		saver.setLocation(folder / "one.nrrd");
		saver.compute();
		EXPECT_EQ(saver.status(), 1);
		EXPECT_EQ(saver.takeOutput().size(), 0);
	}

	TEST(NrrdImageIoAlgorithm, CutFilesStoreOnlyWholeRecords)
	{
		ScratchFolder folder("nrrd-cuts");
		const std::string frames = stack(2);
		const std::string matrices = matrixFile(3);
		// Lengths on both sides of each record boundary: the first three give no frame, the last
		// two give one.
		for (size_t length : {size_t(0), size_t(121), 121 + kFrameBytes - 1, 121 + kFrameBytes, 121 + 2 * kFrameBytes - 1})
		{
			writeFile(folder / "s.nrrd", frames.substr(0, length));
			auto set = run(folder / "s.nrrd");
			// The lengths are unsigned, so subtracting the header from a shorter file would wrap
			// around to a huge number; the guard avoids that.
			const int whole = length < 121 ? 0 : int((length - 121) / kFrameBytes);
			EXPECT_EQ(set ? set->size() : 0, whole) << length;
		}
		writeFile(folder / "images_m.nrrd", stack(1));
		// Steps of 23 bytes cut inside the header, between matrices and within single doubles. For
		// example, 207 bytes leave 89 after the header and give no matrix, 230 leave 112 and give
		// one, 322 leave 204 and give two.
		for (size_t length = 0; length <= matrices.size(); length += 23)
		{
			writeFile(folder / "matrices_m.nrrd", matrices.substr(0, length));
			auto set = run(folder / "images_m.nrrd");
			// The image must load whatever state the matrix file is in, even when it is empty.
			ASSERT_NE(set, nullptr);
			const size_t whole = length < 118 ? 0 : (length - 118) / 96;
			EXPECT_EQ(ConeBeamMetadata::get(*set).geometry().m_projMatrices.size(), whole) << length;
			EXPECT_EQ(ConeBeamMetadata::get(*set).geometry().m_modelViewMatrices.size(), whole) << length;
		}
	}
}
