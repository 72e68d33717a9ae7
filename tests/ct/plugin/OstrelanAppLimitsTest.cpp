// The command-line host at the edges of its inputs: error figures of grids with non-finite values or
// bands wider than the grid.

#include "tests/ct/plugin/AppTestUtils.h"

#include "host/file/OstrelanFile.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::AppTest;

namespace
{
	class OstrelanAppLimits : public FolderTest
	{
	protected:

		/// Saves a w × h × d float volume of the values given, x fastest.
		static void writeVolume(const std::string& file, int w, int h, int d, const std::vector<float>& values)
		{
			auto image = MemImage::create(ImageDescriptor(PixelType::Float, w, h, d));
			std::copy(values.begin(), values.end(), static_cast<float*>(image->data()));
			SharedImageSet set(std::move(image));
			ASSERT_TRUE(OstrelanFile(file).save({&set}));
		}

		/// The names in the test folder.
		std::vector<std::string> names() const
		{
			std::vector<std::string> out;
			for (const auto& entry : std::filesystem::directory_iterator(m_dir))
				out.push_back(entry.path().filename().string());
			std::sort(out.begin(), out.end());
			return out;
		}
	};
}

// The voxels away from the reference's edges, for bands from one voxel to far beyond the grid, against a
// plain loop over each voxel's box of neighbours; a band of INT_MAX voxels ends like any other.
TEST_F(OstrelanAppLimits, CompareCountsTheVoxelsAwayFromEdgesForAnyBand)
{
	constexpr int w = 12, h = 10, d = 8;
	// Three blocks of different values, and the result off by 0.25 where x is odd.
	std::vector<float> ref(size_t(w * h * d)), res(ref.size());
	for (int z = 0; z < d; ++z)
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				const size_t i = (size_t(z) * h + y) * w + x;
				ref[i] = x < 4 ? 1.0f : (y < 3 && z > 5 ? 2.0f : 0.0f);
				res[i] = ref[i] + (x % 2 ? 0.25f : 0.0f);
			}
	writeVolume(path("ref.ost"), w, h, d, ref);
	writeVolume(path("res.ost"), w, h, d, res);
	auto awayFromEdges = [&](long long band) {
		size_t n = 0;
		for (int z = 0; z < d; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					bool edge = false;
					const float v = ref[(size_t(z) * h + y) * w + x];
					for (long long zz = std::max(0LL, z - band); zz <= std::min<long long>(d - 1, z + band); ++zz)
						for (long long yy = std::max(0LL, y - band); yy <= std::min<long long>(h - 1, y + band); ++yy)
							for (long long xx = std::max(0LL, x - band); xx <= std::min<long long>(w - 1, x + band); ++xx)
								edge = edge || ref[size_t((zz * h + yy) * w + xx)] != v;
					n += !edge;
				}
		return n;
	};
	for (const long long band : {1LL, 2LL, 3LL, 5LL, 1000LL, (long long)INT_MAX})
	{
		SCOPED_TRACE(band);
		const Outcome o = runHere("compare " + path("ref.ost") + " " + path("res.ost") + " --radius 10 --edge-band " + std::to_string(band));
		ASSERT_EQ(o.exitCode, 0) << o.err;
		EXPECT_NE(o.out.find("field of view: " + std::to_string(w * h * d) + " voxels"), std::string::npos) << o.out;
		const size_t expected = awayFromEdges(std::min<long long>(band, 100));
		if (expected == 0)
			EXPECT_EQ(o.out.find("band at edges"), std::string::npos) << o.out;
		else
			EXPECT_NE(o.out.find("without a " + std::to_string(band) + "-voxel band at edges: " + std::to_string(expected) + " voxels"),
				std::string::npos)
				<< o.out;
	}
}

// A NaN or infinite voxel in the field of view is named and fails the comparison; outside it, it is no
// part of the figures.
TEST_F(OstrelanAppLimits, CompareNamesValuesThatAreNotFinite)
{
	constexpr int n = 6;
	const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
	const struct
	{
		const char* name;
		size_t refVoxel, resVoxel;
		float refValue, resValue;
		const char* message;
	} cases[] = {
		{"one NaN in the result", 0, (3 * n + 3) * n + 2, 0.0f, nan, "0 in the reference"},
		{"an infinite voxel in the reference", (2 * n + 2) * n + 3, 0, inf, 0.0f, "1 in the reference"},
		{"both", (2 * n + 2) * n + 3, (2 * n + 2) * n + 3, -inf, nan, "1 in the reference"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<float> ref(n * n * n, 1.0f), res(n * n * n, 1.5f);
		ref[c.refVoxel] = c.refValue == 0.0f ? ref[c.refVoxel] : c.refValue;
		res[c.resVoxel] = c.resValue == 0.0f ? res[c.resVoxel] : c.resValue;
		writeVolume(path("ref.ost"), n, n, n, ref);
		writeVolume(path("res.ost"), n, n, n, res);
		const Outcome o = runHere("compare " + path("ref.ost") + " " + path("res.ost"));
		EXPECT_EQ(o.exitCode, 1);
		EXPECT_NE(o.err.find("values that are not finite numbers (NaN or infinite): "), std::string::npos) << o.err;
		EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
		EXPECT_EQ(o.out.find("RMSE"), std::string::npos) << o.out;
	}
	// In a corner outside the cylinder of the field of view, a NaN changes nothing.
	std::vector<float> ref(n * n * n, 1.0f), res(n * n * n, 1.5f);
	res[0] = nan;
	writeVolume(path("ref.ost"), n, n, n, ref);
	writeVolume(path("res.ost"), n, n, n, res);
	const Outcome o = runHere("compare " + path("ref.ost") + " " + path("res.ost"));
	EXPECT_EQ(o.exitCode, 0) << o.err;
	EXPECT_NE(o.out.find("RMSE 0.5, max 0.5"), std::string::npos) << o.out;
}

// SIGTERM (what `kill`, `timeout` and service managers send) stops a run like the first Ctrl-C: the step
// is cancelled, the command says so and fails, and neither the output nor a temporary is left.
TEST_F(OstrelanAppLimits, SigtermCancelsTheRunAndLeavesNoFile)
{
	// Far more frames than the signal needs to arrive in: it is sent as soon as the step has started.
	const std::string script = "cd '" + m_dir + "' && '" + kApp + "' run SheppLogan dim=16 --out v.ost >/dev/null 2>&1 && { '" + kApp +
							   "' run ConeBeamSimulation --in v.ost geometryPreset=FullScan width=64 height=64 frames=2000 "
							   "--out p.ost >run.out 2>run.err & pid=$!; "
							   "while ! grep -q '^running' run.out 2>/dev/null && kill -0 $pid 2>/dev/null; do sleep 0.1; done; "
							   "kill -TERM $pid; wait $pid; echo $? >run.code; }";
	ASSERT_EQ(std::system(script.c_str()), 0);
	EXPECT_EQ(readFile(path("run.code")), "1\n") << readFile(path("run.err"));
	EXPECT_NE(readFile(path("run.err")).find("ostrelan: CT.ConeBeamSimulation was cancelled"), std::string::npos)
		<< readFile(path("run.err"));
	for (const std::string& name : names())
		EXPECT_EQ(name.rfind("p.ost", 0), std::string::npos) << "left behind: " << name;
}

// A PNG that cannot be written whole (a full disk; here a file-size limit of 0 with its signal ignored, so
// that every write fails) fails the command with the reason and leaves no picture, not a 0-byte file
// announced as written.
TEST_F(OstrelanAppLimits, APngThatCannotBeWrittenFailsTheCommand)
{
	writeVolume(path("v.ost"), 4, 4, 4, std::vector<float>(64, 1.0f));
	// The messages go through a pipe: files opened by the shell would fall under the limit too.
	const std::string script = "cd '" + m_dir + "' && { (trap '' XFSZ; ulimit -f 0; exec '" + kApp +
							   "' slices v.ost --png out.png) 2>&1; echo \"exit $?\"; } | cat >slices.log";
	ASSERT_EQ(std::system(script.c_str()), 0);
	const std::string log = readFile(path("slices.log"));
	EXPECT_NE(log.find("exit 1"), std::string::npos) << log;
	EXPECT_NE(log.find("ostrelan: cannot write \"out.png\""), std::string::npos) << log;
	EXPECT_EQ(log.find("wrote "), std::string::npos) << log;
	for (const std::string& name : names())
		EXPECT_EQ(name.rfind("out.png", 0), std::string::npos) << "left behind: " << name;
}

// A LUT file that is no file (a device that never ends, a pipe that blocks until a writer comes) is refused
// with exit code 2, naming the setting, before the calibration reads from it or computes; nothing is saved.
TEST_F(OstrelanAppLimits, ALutFileThatIsNotAFileIsRefusedBeforeTheRun)
{
	SharedImageSet volume(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4, 4)));
	volume.setModality(Data::CT);
	ASSERT_TRUE(OstrelanFile(path("v.ost")).save({&volume}));
	ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
	for (const std::string& lut : {path("pipe"), std::string("/dev/zero")})
	{
		SCOPED_TRACE(lut);
		const Outcome o = runHere("run HUCalibration lutFile=" + lut + " --in " + path("v.ost") + " --out " + path("hu.ost"));
		EXPECT_EQ(o.exitCode, 2) << o.err;
		EXPECT_NE(o.err.find("setting \"lutFile\""), std::string::npos) << o.err;
		EXPECT_EQ(o.out.find("running "), std::string::npos) << o.out;
		EXPECT_FALSE(std::filesystem::exists(path("hu.ost")));
	}
}
