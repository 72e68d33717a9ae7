// Files that a step's settings name beside its inputs (calibration images, a coefficient file) and inputs a
// step cannot take: a run that cannot use them ends before it computes, naming the setting or the input, and
// saves nothing, instead of saving uncorrected frames with exit code 0.

#include "tests/ct/plugin/AppTestUtils.h"

#include "ct/data/ConeBeamDataUtils.h"

#include "host/core/Log.h"
#include "host/file/OstrelanFile.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::AppTest;

namespace
{
	class OstrelanAppSideFiles : public FolderTest
	{
	protected:
		void TearDown() override
		{
			if (m_socket >= 0)
				::close(m_socket);
			FolderTest::TearDown();
		}

		/// Saves `frames` 16 × 16 frames of 16-bit photon counts (cone-beam data with `coneBeam`, else an
		/// X-ray set).
		void saveCounts(const std::string& name, int frames, bool coneBeam) const
		{
			SharedImageSet set;
			for (int i = 0; i < frames; ++i)
			{
				auto image = MemImage::create(ImageDescriptor(PixelType::UShort, 16, 16));
				auto* values = static_cast<uint16_t*>(image->data());
				for (int k = 0; k < 256; ++k)
					values[k] = uint16_t(2000 + 7 * k + 13 * i);
				set.add(std::make_shared<SharedImage>(std::move(image)));
			}
			if (coneBeam)
				CT::Utils::makeConeBeamData(set);
			else
				set.setModality(Data::XRay);
			ASSERT_TRUE(OstrelanFile(path(name)).save({&set}));
		}

		template <typename T>
		std::string writeRaw(const std::string& name, size_t count, T value) const
		{
			const std::vector<T> values(count, value);
			std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
			out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
			return path(name);
		}

		/// A listening Unix socket at `name`.
		std::string makeSocket(const std::string& name)
		{
			const std::string file = path(name);
			m_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
			sockaddr_un address{};
			address.sun_family = AF_UNIX;
			EXPECT_LT(file.size(), sizeof(address.sun_path));
			std::copy(file.begin(), file.end(), address.sun_path);
			EXPECT_EQ(::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
			return file;
		}

		/// Saves `frames` simulated 16 × 16 cone-beam frames of a small phantom at `name`.
		void saveSimulated(const std::string& name, int frames) const
		{
			const Outcome made = runHere("run SheppLogan dim=16 extent=16 type=Float --then ConeBeamSimulation geometryPreset=FullScan "
										 "width=16 height=16 frames=" + std::to_string(frames) + " --out " + path(name));
			ASSERT_EQ(made.exitCode, 0) << made.err;
		}

		int m_socket = -1;
	};
}

// A calibration file the pre-processing cannot use: missing, no regular file, of another frame's size, or a
// flat-field image without its dark-field image. Each ends the run with exit code 2 naming the setting, no
// step runs and nothing is saved; before, the frames were saved uncorrected with exit code 0.
TEST_F(OstrelanAppSideFiles, CalibrationFilesThePreProcessingCannotUseAreRefusedBeforeTheRun)
{
	saveCounts("counts.ost", 4, false);
	const std::string dark = writeRaw<uint16_t>("dark.raw", 256, 100);
	const std::string flat = writeRaw<uint16_t>("flat.raw", 256, 30000);
	const std::string mask = writeRaw<uint8_t>("mask.raw", 256, 0);
	const std::string otherFlat = writeRaw<uint16_t>("flat-32.raw", 32 * 32, 30000);
	const std::string otherMask = writeRaw<uint8_t>("mask-20.raw", 20 * 16, 0);
	ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
	const std::string socket = makeSocket("socket");
	std::filesystem::create_directories(path("folder"));
	std::ofstream(path("sparse.raw")).close();
	std::filesystem::resize_file(path("sparse.raw"), uintmax_t(1) << 30);
	const std::string pair = " flatFieldPath=" + flat + " darkFieldPath=" + dark;

	const struct
	{
		std::string settings;
		std::string key;
		std::string reason;
	} cases[] = {
		{"flatFieldPath=" + path("missing.raw") + " darkFieldPath=" + path("missing2.raw"), "flatFieldPath", "no such file"},
		{"darkFieldPath=" + path("missing2.raw"), "darkFieldPath", "no such file"},
		{"flatFieldPath=" + flat, "darkFieldPath", "needs both the dark-field and the flat-field image"},
		{"darkFieldPath=" + dark, "flatFieldPath", "needs both the dark-field and the flat-field image"},
		{"flatFieldPath=" + otherFlat + " darkFieldPath=" + dark, "flatFieldPath", "holds 2048 bytes, which fit no 16 x 16 frame"},
		{"deadPixelMaskPath=" + otherMask + pair, "deadPixelMaskPath", "holds 320 bytes"},
		{"deadPixelMaskPath=" + path("missing-mask.raw") + pair, "deadPixelMaskPath", "no such file"},
		{"flatFieldPath=/dev/zero darkFieldPath=" + dark, "flatFieldPath", "not a regular file"},
		{"flatFieldPath=" + path("pipe") + " darkFieldPath=" + dark, "flatFieldPath", "not a regular file"},
		{"darkFieldPath=" + socket + " flatFieldPath=" + flat, "darkFieldPath", "not a regular file"},
		{"flatFieldPath=" + path("folder") + " darkFieldPath=" + dark, "flatFieldPath", "it is a folder"},
		{"flatFieldPath=" + path("sparse.raw") + " darkFieldPath=" + dark, "flatFieldPath", "holds 1073741824 bytes"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.settings);
		// The reason is on the error stream, or in the log that the refusal points to.
		LogRecorder log;
		const Outcome o = runHere("run ProjectionPreProcessing performGainCorrection=0 " + c.settings + " --in " + path("counts.ost") +
								  " --out " + path("out.ost"));
		EXPECT_EQ(o.exitCode, 2) << o.err;
		EXPECT_NE(o.err.find("setting \"" + c.key + "\""), std::string::npos) << o.err;
		EXPECT_TRUE(o.err.find(c.reason) != std::string::npos || log.contains(c.reason)) << o.err;
		EXPECT_EQ(o.out.find("running "), std::string::npos) << o.out;
		EXPECT_FALSE(std::filesystem::exists(path("out.ost")));
	}

	// The files as users rightly give them run, and so does a later step's pair, which is checked ahead on the
	// stand-in inputs before the first step computes.
	const Outcome o = runHere("run ProjectionPreProcessing performGainCorrection=0 deadPixelMaskPath=" + mask + pair + " --in " +
							  path("counts.ost") + " --out " + path("out.ost"));
	EXPECT_EQ(o.exitCode, 0) << o.err;
	EXPECT_TRUE(std::filesystem::exists(path("out.ost")));
	const Outcome chain = runHere("run ProjectionPreProcessing performLogConversion=0 --in " + path("counts.ost") + " --out " + path("a.ost") +
								  " --then ProjectionPreProcessing flatFieldPath=/dev/zero --out " + path("b.ost"));
	EXPECT_EQ(chain.exitCode, 2) << chain.err;
	EXPECT_EQ(chain.out.find("running "), std::string::npos) << chain.out;
	EXPECT_FALSE(std::filesystem::exists(path("a.ost")));
}

// The beam-hardening coefficient file: a path that cannot be a regular file, or lies in a folder that does
// not exist, is refused with exit code 2 before the compensation computes. Before, a pipe blocked the run in
// `open` for good once it had computed, and a folder was logged and the projections saved with exit code 0.
TEST_F(OstrelanAppSideFiles, ABeamHardeningCoefficientFileThatCannotBeWrittenIsRefusedBeforeTheRun)
{
	saveCounts("projections.ost", 4, true);
	ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
	std::filesystem::create_directories(path("folder"));
	for (const std::string& file : {path("pipe"), path("folder"), path("missing/c.txt"), std::string("/dev/zero")})
	{
		SCOPED_TRACE(file);
		const Outcome o = runHere("run BeamHardeningCompensation outputFile=" + file + " --in " + path("projections.ost") + " --out " +
								  path("out.ost"));
		EXPECT_EQ(o.exitCode, 2) << o.err;
		EXPECT_NE(o.err.find("setting \"outputFile\""), std::string::npos) << o.err;
		EXPECT_EQ(o.out.find("running "), std::string::npos) << o.out;
		EXPECT_FALSE(std::filesystem::exists(path("out.ost")));
	}
	// A new file in an existing folder is taken.
	const Outcome taken = runHere("run BeamHardeningCompensation outputFile=" + path("folder/c.txt") + " --write-settings " + path("s.xml"));
	EXPECT_EQ(taken.exitCode, 0) << taken.err;
}

// A reconstructed volume holds no X-ray frames: the conversion to cone-beam projections does not take it
// (before, it took the logarithm of every slice and saved the result with exit code 0).
TEST_F(OstrelanAppSideFiles, AReconstructedVolumeIsNotConvertedToProjections)
{
	auto image = MemImage::create(ImageDescriptor(PixelType::Float, 16, 16, 8));
	auto* values = static_cast<float*>(image->data());
	for (size_t i = 0; i < image->size(); ++i)
		values[i] = float(int(i % 37) - 3) / 33.0f;
	SharedImageSet volume(std::move(image));
	volume.setModality(Data::CT);
	ASSERT_TRUE(OstrelanFile(path("volume.ost")).save({&volume}));
	const Outcome o = runHere("run ConvertToConeBeamData --in " + path("volume.ost") + " --out " + path("c.ost"));
	EXPECT_EQ(o.exitCode, 1) << o.err;
	EXPECT_NE(o.err.find("does not accept its inputs (volume)"), std::string::npos) << o.err;
	EXPECT_EQ(o.out.find("running "), std::string::npos) << o.out;
	EXPECT_FALSE(std::filesystem::exists(path("c.ost")));
}

// The beam-hardening coefficient file named through a symbolic link: the file the link names gets the new
// coefficients and the link stays. Before, the link was replaced by a regular file and the file it named
// kept its old text.
TEST_F(OstrelanAppSideFiles, ABeamHardeningCoefficientFileIsWrittenThroughALink)
{
	saveSimulated("projections.ost", 12);
	std::filesystem::create_directories(path("real"));
	std::ofstream(path("real/coefficients.txt")) << "old coefficients\n";
	std::filesystem::create_symlink("real/coefficients.txt", path("link.txt"));
	// A small volume for the compensation's reconstruction: the file is what this test is about.
	const std::string volume = " reconAlgorithm/VolumeDescriptor/width=16 reconAlgorithm/VolumeDescriptor/height=16 "
							   "reconAlgorithm/VolumeDescriptor/slices=16";
	const Outcome o = runHere("run BeamHardeningCompensation outputFile=" + path("link.txt") + volume + " --in " +
							  path("projections.ost") + " --out " + path("out.ost"));
	ASSERT_EQ(o.exitCode, 0) << o.err;
	EXPECT_TRUE(std::filesystem::is_symlink(path("link.txt")));
	const std::string written = readFile(path("real/coefficients.txt"));
	EXPECT_EQ(written.find("old coefficients"), std::string::npos) << written;
	EXPECT_FALSE(written.empty());
}

// Matrices saved on a disk that fills up: the save fails with exit code 1 and says why, and the matrix file
// saved before stays whole (36 of 36 matrices), with nothing left beside it. Before, P_CV.txt was cut after
// 21 of 36 matrices. The full disk is a file-size limit on the program (its signal ignored, so that a write
// beyond it fails as on a full disk).
TEST_F(OstrelanAppSideFiles, MatricesSavedOnAFullDiskLeaveTheOldFileWhole)
{
	if (!std::filesystem::exists(kApp))
		GTEST_SKIP() << kApp << " is not built (build the target ostrelan)";
	saveSimulated("p.ost", 36);
	std::filesystem::create_directories(path("m"));
	const std::string save = "run ProjectionMatrixIoAlgorithm mode=Save path=" + path("m") + " --in " + path("p.ost");
	const Outcome first = runHere(save);
	ASSERT_EQ(first.exitCode, 0) << first.err;
	const std::string whole = readFile(path("m/P_CV.txt"));
	ASSERT_EQ(std::count(whole.begin(), whole.end(), '\n'), 36);

	const Outcome full = runShell("ulimit -f 4; trap '' XFSZ; exec " + kApp + " " + save, path("full"));
	EXPECT_EQ(full.exitCode, 1) << full.err;
	EXPECT_NE(full.err.find("Could not create the file: " + path("m/P_CV.txt") + " (writing failed (is the disk full?))"),
			  std::string::npos)
		<< full.err;
	EXPECT_EQ(readFile(path("m/P_CV.txt")), whole);
	std::vector<std::string> names;
	for (const auto& entry : std::filesystem::directory_iterator(path("m")))
		names.push_back(entry.path().filename().string());
	EXPECT_EQ(names, std::vector<std::string>{"P_CV.txt"});
}
