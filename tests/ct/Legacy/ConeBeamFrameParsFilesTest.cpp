#include "ct/Legacy/ConeBeamFramePars.h"
#include "host/core/Log.h"
#include "host/lib/Pose.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace fs = std::filesystem;

namespace
{
	const std::string kConeBeamFrameParsFilesTestCategory = "CT.ConeBeamFramePars";

	// The files have fixed names in the working folder: each test runs in a folder of its own.
	class ConeBeamFrameParsFiles : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
			m_previous = fs::current_path();
			m_dir = fs::temp_directory_path() / ("ostrelan_framepars_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
			fs::remove_all(m_dir);
			fs::create_directories(m_dir);
			fs::current_path(m_dir);
		}
		void TearDown() override
		{
			fs::current_path(m_previous);
			fs::remove_all(m_dir);
		}

		static std::string read(const std::string& name)
		{
			std::ifstream in(name);
			std::stringstream s;
			s << in.rdbuf();
			return s.str();
		}
		static void write(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

		fs::path m_previous, m_dir;
	};

	Eigen::Matrix4d pose(double tx, double angleZ)
	{
		return Pose::eulerToMat(Eigen::Vector3d(tx, 0.5, -2), Eigen::Vector3d(1, 2, angleZ));
	}
}

TEST_F(ConeBeamFrameParsFiles, LayoutOfTheThreeFiles)
{
	ConeBeamFramePars p;
	for (int k = 0; k < 12; ++k)
		p.setDetPar(k / 6, k % 6, k + 1.0);
	p.setMotionTag(1, true);
	p.addIsoMatrix(0, Eigen::Matrix4d::Identity(), false, nullptr);
	LogRecorder rec(0);
	p.save();
	EXPECT_EQ(read("MotionDetected.txt"), "0\n1\n");
	EXPECT_EQ(read("MotionDetPars.txt"), "1 2 3 4 5 6\n7 8 9 10 11 12\n");
	EXPECT_EQ(read("IsoMatrices.txt"), "0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 \n");
	EXPECT_TRUE(rec.contains(Log::INFO, kConeBeamFrameParsFilesTestCategory, "Saved motion detected frame numbers."));
	EXPECT_TRUE(rec.contains(Log::INFO, kConeBeamFrameParsFilesTestCategory, "Saved detector motion parameters."));
	EXPECT_TRUE(rec.contains(Log::INFO, kConeBeamFrameParsFilesTestCategory, "Saved 1 iso matrices."));

	// Column-major order of the key matrix, and numbers that read back exactly.
	ConeBeamFramePars q;
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = 1.0 / 3.0;
	q.addIsoMatrix(7, m, false, nullptr);
	q.save();
	EXPECT_EQ(read("IsoMatrices.txt"), "7 1 0 0 0 0 1 0 0 0 0 1 0 0.3333333333333333 0 0 1 \n");
}

TEST_F(ConeBeamFrameParsFiles, SaveThenLoadRestoresEverythingStored)
{
	ConeBeamFramePars p;
	p.setDetMatrix(0, pose(1.0 / 3.0, 10));
	p.setDetMatrix(2, pose(-7.25, -33.3));
	p.setMotionTag(0, true);
	p.setMotionTag(2, true);
	p.addIsoMatrix(0, pose(2, 5), false, nullptr);
	p.addIsoMatrix(4, pose(-1e-7, 95), false, nullptr);
	p.save();

	ConeBeamFramePars q;
	q.resize(3);
	LogRecorder rec(0);
	q.load();
	EXPECT_TRUE(rec.contains(Log::INFO, kConeBeamFrameParsFilesTestCategory, "Loaded motion detected frame numbers."));
	EXPECT_TRUE(rec.contains(Log::INFO, kConeBeamFrameParsFilesTestCategory, "Loaded detector motion parameters."));
	EXPECT_TRUE(rec.contains(Log::INFO, kConeBeamFrameParsFilesTestCategory, "Loaded 2 iso matrices."));
	EXPECT_EQ(q.motionFrames(), (std::vector<int>{0, 2}));
	for (int f = 0; f < 3; ++f)
		EXPECT_EQ(q.detMatrix(f), p.detMatrix(f)) << f;
	std::vector<Eigen::Matrix4d> a, b;
	std::vector<int> fa, fb;
	p.isoMatrixAll(a, fa);
	q.isoMatrixAll(b, fb);
	EXPECT_EQ(fa, fb);
	EXPECT_EQ(a, b);
}

TEST_F(ConeBeamFrameParsFiles, LoadTakesWhatTheFilesHold)
{
	write("MotionDetected.txt", "1\n0\n");         // fewer lines than frames
	write("MotionDetPars.txt", "1 2 3 4 5 6\n7 8 9 10 11 12\n13 14 15 16 17 18\n19 20\n");  // more than 6N
	// The last entry lacks its line break; an entry cut short is dropped.
	write("IsoMatrices.txt", "3 1 0 0 0 0 1 0 0 0 0 1 0 5 6 7 1\n9 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n12 1 0 0");

	ConeBeamFramePars p;
	p.resize(3);
	p.setAffineMode(true);
	p.setDetPar(2, 6, 0.25);  // an extra value: not part of the files
	p.load();
	EXPECT_EQ(p.motionFrames(), std::vector<int>{0});
	double out[12] = {};
	p.detPars(2, out, 12);
	EXPECT_EQ(out[0], 13.0);
	EXPECT_EQ(out[5], 18.0);
	EXPECT_EQ(out[6], 0.25);
	std::vector<Eigen::Matrix4d> mats;
	std::vector<int> frames;
	p.isoMatrixAll(mats, frames);
	EXPECT_EQ(frames, (std::vector<int>{3, 9}));
	EXPECT_EQ((mats[0].block<3, 1>(0, 3)), Eigen::Vector3d(5, 6, 7));

	// Affine mode saves 6 values per frame.
	p.save();
	EXPECT_EQ(read("MotionDetPars.txt"), "1 2 3 4 5 6\n7 8 9 10 11 12\n13 14 15 16 17 18\n");

	// Without detector parameters only the key matrices are read; tags stay.
	ConeBeamFramePars q;
	q.setMotionTag(5, true);
	q.load();
	EXPECT_EQ(q.motionFrames(), std::vector<int>{5});
	EXPECT_EQ(q.isoMatrixCount(), 2);
}

TEST_F(ConeBeamFrameParsFiles, LoadRebuildsTheRelativeSteps)
{
	// Keys A and B: the relative steps are A and B · A⁻¹, so spreading parameters over blocks starts
	// from the loaded chain.
	ConeBeamFramePars p;
	p.addIsoMatrix(0, pose(0, 10), false, nullptr);
	p.addIsoMatrix(5, pose(0, 20), false, nullptr);
	p.save();
	ConeBeamFramePars q;
	q.load();
	q.resizeMotion(10);
	q.setMotionTag(4, true);
	q.setMotionTag(5, true);
	q.defineBlocks(2);  // runs (0, 4) and (5, 5): the first becomes a block pair
	ASSERT_EQ(q.isoMatrixCount(), 1);
	std::vector<double> pars(6, 0.0);
	q.isoMatrixParsAll(pars.data());
	q.setIsoPars(6, pars.data());
	// Setting the same parameters again keeps the chain: key 5 follows key 0 by its loaded step.
	std::vector<Eigen::Matrix4d> mats;
	std::vector<int> frames;
	q.isoMatrixAll(mats, frames);
	EXPECT_TRUE(mats[0].isApprox(pose(0, 10), 1e-12));
	EXPECT_TRUE(mats[1].isApprox(pose(0, 20), 1e-12));
}

TEST_F(ConeBeamFrameParsFiles, NothingToSaveWritesNothing)
{
	write("MotionDetected.txt", "keep");
	ConeBeamFramePars p;
	LogRecorder rec(0);
	p.save();
	EXPECT_EQ(rec.count(kConeBeamFrameParsFilesTestCategory), 0u);
	EXPECT_EQ(read("MotionDetected.txt"), "keep");
	EXPECT_FALSE(fs::exists("MotionDetPars.txt"));
	EXPECT_FALSE(fs::exists("IsoMatrices.txt"));
	// Loading without files changes nothing and says nothing.
	fs::remove("MotionDetected.txt");
	p.resize(2);
	p.setDetPar(1, 1, 4.0);
	p.load();
	EXPECT_EQ(rec.count(kConeBeamFrameParsFilesTestCategory), 0u);
	double out[6] = {};
	p.detPars(1, out, 6);
	EXPECT_EQ(out[1], 4.0);
}
