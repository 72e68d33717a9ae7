// Metal-artefact reduction on a simulated scan: a water cube holding a small metal block, projected with
// the GPU projector, the metal traces checked against an independent ray–box test and the corrected
// projections against the analytic chord lengths of the water cube alone.

#include "ct/reconstruction/decorators/metal/MetalArtifactReduction.h"

#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "host/core/Log.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/MemImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "tests/common/SegmentChords.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PluginTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr int kN = 32;          ///< phantom of kN³ voxels of 1 mm around the origin, all water (1)
	constexpr int kBlockFirst = 15; ///< metal (5) in voxels 15 … 17 along every axis
	constexpr int kBlockLast = 17;
	constexpr double kMetal = 5.0;
	constexpr double kThreshold = 3.0;

	ScanFixture::CircularScan scan()
	{
		ScanFixture::CircularScan s;
		s.sod = 200.0;
		s.sdd = 400.0;
		s.width = 64;
		s.height = 48;
		s.pixel = 2.0;
		s.frames = 36;
		return s;
	}

	/// World box of voxels first … last (voxel centres at i − (kN − 1) / 2), grown by the margin.
	struct Box
	{
		Eigen::Vector3d lo, hi;
		static Box voxels(int first, int last, double margin)
		{
			const double c = (kN - 1) / 2.0;
			return {Eigen::Vector3d::Constant(first - c - 0.5 - margin), Eigen::Vector3d::Constant(last - c + 0.5 + margin)};
		}
		/// Length of the segment a → b inside the box (slab method).
		double chord(const Eigen::Vector3d& a, const Eigen::Vector3d& b) const { return Ostrelan::TestSupport::boxChord(a, b, lo, hi); }
	};

	std::vector<float> frameValues(const SharedImageSet& set, int i)
	{
		set.get(i)->syncMem();
		const MemImage& mem = *set.get(i)->mem();
		std::vector<float> out(mem.size());
		for (size_t k = 0; k < out.size(); ++k)
			out[k] = float(mem.valueDouble(k));
		return out;
	}

	/// 1 where a pixel of the trace lies within r pixels (in x and in y), by two one-dimensional passes.
	std::vector<int> nearTrace(const std::vector<float>& mask, int w, int h, int r)
	{
		std::vector<int> rows(mask.size(), 0), out(mask.size(), 0);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				for (int d = -r; d <= r && !rows[size_t(y * w + x)]; ++d)
					rows[size_t(y * w + x)] = x + d >= 0 && x + d < w && mask[size_t(y * w + x + d)] == 1.f;
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				for (int d = -r; d <= r && !out[size_t(y * w + x)]; ++d)
					out[size_t(y * w + x)] = y + d >= 0 && y + d < h && rows[size_t((y + d) * w + x)];
		return out;
	}

	/// The two outputs of a run that is not in place and hands over no traces.
	void volumeAndCopy(const OwningDataList& output, SharedImageSet*& volume, SharedImageSet*& corrected)
	{
		ASSERT_EQ(output.size(), 2);
		volume = dynamic_cast<SharedImageSet*>(output.get(0));
		corrected = dynamic_cast<SharedImageSet*>(output.get(1));
		ASSERT_NE(volume, nullptr);
		ASSERT_NE(corrected, nullptr);
	}

	/// Cancels when the metal-artefact task reaches the step.
	class CancelAtStep : public Progress
	{
	public:
		explicit CancelAtStep(int step)
			: m_step(step)
		{
		}
		void onTaskUpdated(const Task* task) override
		{
			if (task->text() == "Metal artifact reduction..." && task->currentStep() == m_step)
				cancel();
		}

	private:
		int m_step;
	};

	class MetalArtifactReductionTest : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			ASSERT_TRUE(GL::hasCurrentContext());
			PluginTest::ensurePlugin();
			s_phantom = ScanFixture::makeImages(1, kN, kN, kN, PixelType::Float, [](int, size_t k) {
				const int x = int(k % kN), y = int((k / kN) % kN), z = int(k / (kN * kN));
				auto in = [](int i) { return i >= kBlockFirst && i <= kBlockLast; };
				return in(x) && in(y) && in(z) ? kMetal : 1.0;
			}).release();
			s_phantom->get(0)->setSpacing(Eigen::Vector3d::Ones(), true);
			s_phantom->setModality(Data::CT);
			s_projections = scan().makeProjections().release();
			GlCBCTProjector projector(*s_phantom, *s_projections);
			ASSERT_EQ(projector.apply(*s_phantom, *s_projections), Status::Success);
			for (int i = 0; i < s_projections->size(); ++i)
				s_projections->get(i)->syncMem();
		}
		static void TearDownTestSuite()
		{
			delete s_projections;
			delete s_phantom;
		}

		/// A fresh copy of the simulated projections (CPU copies only).
		static std::unique_ptr<SharedImageSet> projections()
		{
			auto copy = s_projections->clone();
			return copy;
		}

		static std::unique_ptr<MetalArtifactReduction> make(SharedImageSet& projections, SharedImageSet* volume)
		{
			auto mar = std::make_unique<MetalArtifactReduction>(projections, volume);
			mar->getReconAlgorithm()->setVolumeDescriptor(s_phantom->get(0)->descriptorWorld(), false);
			mar->p_metalThreshold = kThreshold;
			return mar;
		}

		static SharedImageSet* s_phantom;
		static SharedImageSet* s_projections;
	};

	SharedImageSet* MetalArtifactReductionTest::s_phantom = nullptr;
	SharedImageSet* MetalArtifactReductionTest::s_projections = nullptr;
}

TEST_F(MetalArtifactReductionTest, TracesMaskAndInpaintingWithTheVolumeInput)
{
	auto input = projections();
	std::vector<std::vector<float>> before;
	for (int i = 0; i < input->size(); ++i)
		before.push_back(frameValues(*input, i));
	auto mar = make(*input, s_phantom);
	mar->compute();
	ASSERT_EQ(mar->status(), Algorithm::Success);

	const ScanFixture::CircularScan s = scan();
	// Half a detector pixel, taken back to the metal block.
	const double margin = 0.5 * s.pixel * s.sod / s.sdd;
	const Box inner = Box::voxels(kBlockFirst, kBlockLast, -margin), outer = Box::voxels(kBlockFirst, kBlockLast, margin);
	const Box water = Box::voxels(0, kN - 1, 0.0);
	// The cube's largest chord, its space diagonal.
	const double largestChord = kN * std::sqrt(3.0);

	SharedImageSet* masks = mar->projMetalMask();
	ASSERT_NE(masks, nullptr);
	ASSERT_EQ(masks->size(), s.frames);
	const OwningDataList output = mar->takeOutput();
	SharedImageSet* volume = nullptr;
	SharedImageSet* corrected = nullptr;
	ASSERT_NO_FATAL_FAILURE(volumeAndCopy(output, volume, corrected));
	EXPECT_EQ(mar->projMetalMask(), masks) << "masks not handed over stay reachable";
	int traced = 0, checkedInside = 0, checkedOutside = 0;
	double worstInside = 0.0, sumInside = 0.0;
	for (int f = 0; f < s.frames; ++f)
	{
		EXPECT_EQ(frameValues(*input, f), before[size_t(f)]) << "the input stays untouched, frame " << f;
		const std::vector<float> mask = frameValues(*masks, f);
		const std::vector<float> out = frameValues(*corrected, f);
		const std::vector<int> near = nearTrace(mask, s.width, s.height, 20);
		for (int v = 0; v < s.height; ++v)
			for (int u = 0; u < s.width; ++u)
			{
				const size_t k = size_t(v * s.width + u);
				const Eigen::Vector3d a = s.source(f), b = s.pixelPoint(f, u, v);
				if (inner.chord(a, b) > 0.0)
					EXPECT_EQ(mask[k], 1.f) << f << ": " << u << ", " << v;
				else if (outer.chord(a, b) == 0.0)
				{
					EXPECT_EQ(mask[k], 0.f) << f << ": " << u << ", " << v;
				}
				traced += mask[k] == 1.f;

				if (!near[k])
				{
					EXPECT_EQ(out[k], before[size_t(f)][k]) << f << ": " << u << ", " << v;
					++checkedOutside;
				}
				if (mask[k] == 1.f)
				{
					worstInside = std::max(worstInside, std::abs(out[k] - water.chord(a, b)));
					sumInside += std::abs(out[k] - water.chord(a, b));
					++checkedInside;
				}
			}
	}
	EXPECT_GT(traced, s.frames * 4);
	EXPECT_GT(checkedInside, 0);
	EXPECT_GT(checkedOutside, 0);
	// Interpolation along the rows cannot restore the peak of the cube's tent-shaped profile in the
	// diagonal views, so the bound holds on average and twice it at worst.
	EXPECT_LT(sumInside / checkedInside, 0.05 * largestChord);
	EXPECT_LT(worstInside, 0.10 * largestChord);

	// The volume mask leaves out exactly the metal voxels.
	auto* keep = dynamic_cast<ExplicitMask*>(volume->mask(-1).get());
	ASSERT_NE(keep, nullptr);
	int zeros = 0;
	for (int z = 0; z < kN; ++z)
		for (int y = 0; y < kN; ++y)
			for (int x = 0; x < kN; ++x)
			{
				const bool metal = x >= kBlockFirst && x <= kBlockLast && y >= kBlockFirst && y <= kBlockLast && z >= kBlockFirst &&
								   z <= kBlockLast;
				const uint8_t value = keep->maskImageTyped()->at(x, y, z);
				EXPECT_EQ(value, metal ? 0 : 1) << x << ", " << y << ", " << z;
				zeros += value == 0;
			}
	EXPECT_EQ(zeros, 27);
}

// One input: metal is segmented in the first reconstruction itself. In place the input projections are
// corrected and no copy is handed over; the masks come third on request.
TEST_F(MetalArtifactReductionTest, OneInputInPlaceWithMaskOutput)
{
	auto input = projections();
	auto mar = make(*input, nullptr);
	mar->p_inPlace = true;
	mar->p_outputProjectionMasks = true;
	mar->compute();
	ASSERT_EQ(mar->status(), Algorithm::Success);
	int changedFrames = 0;
	for (int f = 0; f < input->size(); ++f)
		changedFrames += frameValues(*input, f) != frameValues(*s_projections, f);
	EXPECT_EQ(changedFrames, input->size());

	auto output = mar->takeOutput();
	ASSERT_EQ(output.size(), 3);
	EXPECT_EQ(output.get(1), nullptr);
	EXPECT_NE(dynamic_cast<SharedImageSet*>(output.get(2)), nullptr);
	EXPECT_EQ(mar->projMetalMask(), nullptr);
	auto* volume = dynamic_cast<SharedImageSet*>(output.get(0));
	ASSERT_NE(volume, nullptr);
	auto* keep = dynamic_cast<ExplicitMask*>(volume->mask(-1).get());
	ASSERT_NE(keep, nullptr);
	const int centre = (kBlockFirst + kBlockLast) / 2;
	EXPECT_EQ(keep->maskImageTyped()->at(centre, centre, centre), 0);
	auto outside = [](int i) { return i < kBlockFirst - 1 || i > kBlockLast + 1; };
	for (int z = 0; z < kN; ++z)
		for (int y = 0; y < kN; ++y)
			for (int x = 0; x < kN; ++x)
				if (outside(x) || outside(y) || outside(z))
				{
					EXPECT_EQ(keep->maskImageTyped()->at(x, y, z), 1) << x << ", " << y << ", " << z;
				}
}

// A cancel after k frames: frames 0 … k − 1 are corrected, the others keep their values, every frame has its
// own mask again, the volume mask is still made and the run reports the cancel.
TEST_F(MetalArtifactReductionTest, CancelAfterSomeFrames)
{
	constexpr int k = 5;
	auto input = projections();
	auto own = std::make_shared<ExplicitMask>(input->get(0)->dimensions(), 1);
	input->setMask(own, 2);
	input->setMask(own, 8);
	auto mar = make(*input, s_phantom);
	CancelAtStep progress(k);
	mar->setProgress(&progress);
	mar->compute();
	mar->setProgress(nullptr);
	EXPECT_EQ(mar->status(), Algorithm::Cancelled);
	for (int f = 0; f < input->size(); ++f)
		EXPECT_EQ(input->mask(f), (f == 2 || f == 8) ? own : nullptr) << f;
	SharedImageSet* masks = mar->projMetalMask();
	ASSERT_NE(masks, nullptr);
	const OwningDataList output = mar->takeOutput();
	SharedImageSet* volume = nullptr;
	SharedImageSet* corrected = nullptr;
	ASSERT_NO_FATAL_FAILURE(volumeAndCopy(output, volume, corrected));
	EXPECT_NE(volume->mask(-1), nullptr);
	for (int f = 0; f < input->size(); ++f)
	{
		const std::vector<float> trace = frameValues(*masks, f);
		EXPECT_EQ(std::count(trace.begin(), trace.end(), 1.f) > 0, f < k) << f;
		EXPECT_EQ(frameValues(*corrected, f) != frameValues(*input, f), f < k) << f;
		EXPECT_EQ(corrected->mask(f), input->mask(f)) << f;
	}
}

namespace
{
	/// Fails one GPU step of one frame; every other step runs as usual.
	class FailingStep : public MetalArtifactReduction
	{
	public:
		enum Step
		{
			Projection,
			Correction
		};
		FailingStep(SharedImageSet& projections, SharedImageSet* volume, Step step, int frame)
			: MetalArtifactReduction(projections, volume)
			, m_step(step)
			, m_frame(frame)
		{
		}

	protected:
		CT::Status projectMetal(int frame, const LinearOperator& A, const ImageMath::ExprBase& metal, const SharedImageSet& volume,
			SharedImageSet& window) const override
		{
			if (m_step == Projection && frame == m_frame)
				return CT::Status::Failure;
			return MetalArtifactReduction::projectMetal(frame, A, metal, volume, window);
		}
		bool correctFrame(int frame, Run& run, SharedImageSet& target) const override
		{
			if (m_step == Correction && frame == m_frame)
				return false;
			return MetalArtifactReduction::correctFrame(frame, run, target);
		}

	private:
		Step m_step;
		int m_frame;
	};
}

// A frame whose forward projection or GPU correction fails ends the run with an error naming the frame: the
// frames before it stay corrected, it and the later ones keep their values and have no trace, and every
// frame has its own mask again.
TEST_F(MetalArtifactReductionTest, AFailedFrameEndsTheRunWithTheFramesBeforeItCorrected)
{
	constexpr int k = 4;
	const struct
	{
		FailingStep::Step step;
		const char* message;
	} cases[] = {
		{FailingStep::Projection, "The forward projection of the metal into frame 4 failed"},
		{FailingStep::Correction, "Frame 4 could not be corrected on the GPU"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.message);
		auto input = projections();
		auto own = std::make_shared<ExplicitMask>(input->get(0)->dimensions(), 1);
		input->setMask(own, k);
		FailingStep mar(*input, s_phantom, c.step, k);
		mar.getReconAlgorithm()->setVolumeDescriptor(s_phantom->get(0)->descriptorWorld(), false);
		mar.p_metalThreshold = kThreshold;
		LogRecorder log;
		mar.compute();
		EXPECT_EQ(mar.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains(4, MetalArtifactReduction::kCategory, c.message));
		EXPECT_TRUE(log.contains("4 of 36 frames were corrected"));
		for (int f = 0; f < input->size(); ++f)
			EXPECT_EQ(input->mask(f), f == k ? own : nullptr) << f;
		SharedImageSet* masks = mar.projMetalMask();
		ASSERT_NE(masks, nullptr);
		const OwningDataList output = mar.takeOutput();
		SharedImageSet* volume = nullptr;
		SharedImageSet* corrected = nullptr;
		ASSERT_NO_FATAL_FAILURE(volumeAndCopy(output, volume, corrected));
		for (int f = 0; f < input->size(); ++f)
		{
			const std::vector<float> trace = frameValues(*masks, f);
			EXPECT_EQ(std::count(trace.begin(), trace.end(), 1.f) > 0, f < k) << f;
			EXPECT_EQ(frameValues(*corrected, f) != frameValues(*input, f), f < k) << f;
			EXPECT_EQ(corrected->mask(f), input->mask(f)) << f;
		}
	}
}

TEST_F(MetalArtifactReductionTest, RefusalsWriteNothing)
{
	auto otherGrid = s_phantom->clone();
	otherGrid->get(0)->setSpacing(Eigen::Vector3d::Constant(1.25), true);
	auto unevenFrames = projections();
	unevenFrames->add(MemImage::create(ImageDescriptor(PixelType::Float, 10, 10, 1, 1)));
	SharedImageSet empty;

	struct Case
	{
		const char* name;
		SharedImageSet* projections;
		SharedImageSet* volume;
		double threshold;
		bool noProblem;
		const char* message;
	};
	auto input = projections();
	const Case cases[] = {
		{"unset threshold", input.get(), nullptr, 0.0, false, "Give \"metalThreshold\": the reconstructed value above which a voxel counts as metal"},
		{"volume on another grid", input.get(), otherGrid.get(), kThreshold, false,
		 "The volume input does not lie on the reconstruction's grid; the metal traces would be misplaced. Set the grid of the "
		 "reconstruction sub-panel (VolumeDescriptor) to the volume's: "},
		{"frames of different shapes", unevenFrames.get(), nullptr, kThreshold, false,
		 "The projection frames must share one image layout; frame 36 differs from frame 0"},
		{"no problem", input.get(), nullptr, kThreshold, true,
		 "Metal artifact reduction needs an embedded reconstruction whose problem has a data term with an operator"},
		{"no embedded reconstruction", &empty, nullptr, kThreshold, false,
		 "Metal artifact reduction needs an embedded reconstruction whose problem has a data term with an operator"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		MetalArtifactReduction mar(*c.projections, c.volume);
		if (c.projections != &empty)
			mar.getReconAlgorithm()->setVolumeDescriptor(s_phantom->get(0)->descriptorWorld(), false);
		mar.p_metalThreshold = c.threshold;
		if (c.noProblem)
			mar.getReconAlgorithm()->p_problem = std::string("none");
		LogRecorder log;
		mar.compute();
		EXPECT_EQ(mar.status(), 1);
		EXPECT_TRUE(log.contains(4, MetalArtifactReduction::kCategory, c.message));
		EXPECT_EQ(mar.projMetalMask(), nullptr);
		EXPECT_EQ(mar.takeOutput().size(), 0);
	}
	for (int f = 0; f < input->size(); ++f)
		EXPECT_EQ(frameValues(*input, f), frameValues(*s_projections, f));
}

TEST_F(MetalArtifactReductionTest, TheThresholdThatMustBeGivenSaysSoBeforeARun)
{
	// The default threshold cannot run; what a settings view shows of it says that it must be given.
	auto input = projections();
	MetalArtifactReduction mar(*input, nullptr);
	Properties configuration;
	mar.configuration(&configuration);
	const std::optional<ParameterDescription> d = describeParameter(configuration, "metalThreshold", {});
	ASSERT_TRUE(d.has_value());
	EXPECT_EQ(d->value, "0");
	EXPECT_NE(d->label.find("required"), std::string::npos) << d->label;
	EXPECT_NE(d->label.find("metal"), std::string::npos) << d->label;
}

TEST_F(MetalArtifactReductionTest, CreateCompatibleNeedsConeBeamProjectionsAndAtMostACtVolume)
{
	auto input = projections();
	auto plain = ScanFixture::makeImages(3, 8, 8, 1);
	auto notCt = s_phantom->clone();
	notCt->setModality(Data::XRay);
	struct Case
	{
		std::vector<Data*> data;
		bool accepted;
	};
	const Case cases[] = {
		{{}, false},
		{{input.get()}, true},
		{{input.get(), s_phantom}, true},
		{{input.get(), notCt.get()}, false},
		{{plain.get()}, false},
		{{input.get(), s_phantom, s_phantom}, false},
	};
	for (size_t i = 0; i < std::size(cases); ++i)
	{
		DataList data(cases[i].data);
		EXPECT_EQ(MetalArtifactReduction::createCompatible(data, nullptr), cases[i].accepted) << i;
	}
	DataList data({input.get(), s_phantom});
	Algorithm* made = nullptr;
	ASSERT_TRUE(MetalArtifactReduction::createCompatible(data, &made));
	std::unique_ptr<Algorithm> owned(made);
	EXPECT_NE(dynamic_cast<MetalArtifactReduction*>(made), nullptr);
}
