/*
 * Runs the mask and threshold expressions for metal on short pixel rows, once on the CPU and once
 * on the GPU, and compares the results exactly. A test takes a snapshot of the engine's draw
 * counter, uploads its images if the GPU is wanted, assigns the expression, checks the counter and
 * then reads the target back. That order matters: the snapshot has to come before the assignment,
 * and the images must be placed before it too, as their GPU copies decide the device.
 */
#include "tests/ct/imagemath/CtImageMathTestUtils.h"
#include "ct/reconstruction/decorators/metal/MetalArtifactExpressions.h"
#include "host/imagemath/GlEvaluation.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;

using CtImageMathTest::at;
using CtImageMathTest::image;

namespace
{
	const double kNaN = std::numeric_limits<double>::quiet_NaN();

	// Builds a row of one pixel per value. Types other than UByte and HFloat fall to the default
	// and give a float image.
	std::shared_ptr<SharedImage> values(PixelType type, const std::vector<double>& v)
	{
		const int n = int(v.size());
		switch (type)
		{
			case PixelType::UByte: return image<uint8_t>(n, 1, 1, [&](size_t i) { return v[i]; });
			case PixelType::HFloat:
			{
				// A half-float image keeps its CPU pixels as float; only the descriptor says
				// HFloat.
				auto typed = TypedImage<float>::create(ImageDescriptor(PixelType::HFloat, n, 1, 1, 1));
				for (int i = 0; i < n; ++i)
					(*typed)[size_t(i)] = float(v[size_t(i)]);
				return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(typed)));
			}
			default: return image<float>(n, 1, 1, [&](size_t i) { return v[i]; });
		}
	}

	/// Original values of the image after the assignment, from its CPU copy.
	std::vector<double> read(const SharedImage& s)
	{
		// After a GPU assignment the result is in the GPU copy, so the CPU copy has to be brought
		// up to date before it is read.
		s.syncMem();
		std::vector<double> out;
		const MemImage& mem = *s.sharedMem();
		for (size_t i = 0; i < mem.size(); ++i)
			out.push_back(mem.descriptor().storageToOriginal(mem.valueDouble(i)));
		return out;
	}

	/// Runs the assignment once on the CPU (no GPU copies) and once on the GPU (every image uploaded), and
	/// checks that the GPU drew exactly when it should.
	class DevicePass
	{
	public:
		// The counter is read at construction, so build the object right before the work to be
		// measured; any draw in between would count as the expression's own.
		explicit DevicePass(bool gpu)
			: m_gpu(gpu)
			, m_before(internal::assignGlCounts())
		{
		}
		void place(SharedImage& s) const
		{
			if (m_gpu)
			{
				// Asking for the GPU copy is what creates it. In the CPU run nothing is asked for,
				// so the images stay in memory only.
				ASSERT_NE(s.gl(), nullptr);
			}
		}
		void expectDevice() const { EXPECT_EQ(internal::assignGlCounts().rendered > m_before.rendered, m_gpu); }

	private:
		bool m_gpu;
		internal::AssignGlCounts m_before;
	};
}

class MetalArtifactExpressions : public testing::TestWithParam<bool>
{
protected:
	void SetUp() override { ASSERT_TRUE(GL::hasCurrentContext()); }
};

TEST_P(MetalArtifactExpressions, PixelRows)
{
	struct Row
	{
		const char* name;
		PixelType operandType;
		PixelType targetType;
		std::vector<double> in;
		std::vector<double> want;
	};
	// Used by the two keep-mask rows only.
	const double t = 3.0;
	// The trace marks values above 0, so −1 and NaN give 0. The keep-mask clears only values above
	// the threshold: 3.0 itself stays, and so does NaN, because a comparison with NaN is false.
	const std::vector<Row> rows = {
		{"metal trace", PixelType::Float, PixelType::UByte, {0.0, 0.25, -1.0, kNaN, 1e-6, 3.0}, {0, 1, 0, 0, 1, 1}},
		{"mask weighting", PixelType::UByte, PixelType::UByte, {0, 1, 0, 1, 1, 0}, {4, 1, 4, 1, 1, 4}},
		{"keep-mask", PixelType::Float, PixelType::Float, {3.0, 3.5, kNaN, -1.0, 2.999, 100.0}, {1, 0, 1, 1, 1, 0}},
		{"keep-mask, half-float target", PixelType::Float, PixelType::HFloat, {3.0, 3.5, kNaN, -1.0, 2.999, 100.0}, {1, 0, 1, 1, 1, 0}},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name);
		const DevicePass pass(GetParam());
		auto operand = values(row.operandType, row.in);
		// Mask weighting runs in place, with the operand as its own target. The other rows get a
		// separate target filled with 9, which is not among the wanted values.
		auto target = row.name == std::string("mask weighting") ? operand : values(row.targetType, std::vector<double>(row.in.size(), 9.0));
		pass.place(*operand);
		pass.place(*target);
		if (row.name == std::string("metal trace"))
			Array<SharedImage, uint8_t>(target.get()) = CT::metalTrace(Array<SharedImage, float>(operand.get()));
		else if (row.name == std::string("mask weighting"))
			Array<SharedImage, uint8_t>(target.get()) = CT::maskWeighting(Array<SharedImage>(operand.get()));
		else
			Array<SharedImage>(target.get()) = CT::volumeKeepMask(Array<SharedImage>(operand.get()), t);
		pass.expectDevice();
		// Exact comparison works because the wanted values are small whole numbers; a NaN among
		// them would never compare equal.
		EXPECT_EQ(read(*target), row.want);
	}
}

// The keep-mask of a volume that is not float: an unsigned 16-bit volume with a value mapping goes through
// its float copy and gives the same mask as the float volume of its original values.
TEST_P(MetalArtifactExpressions, KeepMaskOfAnIntegerVolumeThroughItsFloatCopy)
{
	// With the mapping below these become whole numbers that fit 16 bits, such as (2.5 + 10) · 20
	// = 250 and (100 + 10) · 20 = 2200. The way back is therefore exact.
	const std::vector<double> original{3.0, 3.5, -1.0, 2.5, 100.0, 4.0};
	ImageDescriptor desc(PixelType::UShort, 6, 1, 1, 1);
	desc.shift = 10.0; // stored = (original + 10) * 20
	desc.scale = 20.0;
	auto typed = std::make_unique<TypedImage<uint16_t>>(desc);
	for (size_t i = 0; i < original.size(); ++i)
		(*typed)[i] = uint16_t(desc.originalToStorage(original[i]));
	SharedImageSet volume;
	volume.add(std::unique_ptr<MemImage>(std::move(typed)));

	// The result is a new set owned by the caller, or null when the input is already float, in
	// which case the caller goes on with its own set.
	auto floats = CT::floatCopyUnlessFloat(volume);
	ASSERT_NE(floats, nullptr);
	EXPECT_EQ(floats->get(0)->descriptor().pixelType, PixelType::Float);
	EXPECT_EQ(read(*floats->get(0)), original);
	EXPECT_EQ(CT::floatCopyUnlessFloat(*floats), nullptr) << "a float set is used as it is";

	// Created only after the float copy is made, so draws of the conversion don't count as draws
	// of the keep-mask.
	const DevicePass pass(GetParam());
	SharedImageSet target;
	target.add(values(PixelType::Float, std::vector<double>(6, 9.0)));
	pass.place(*target.get(0));
	pass.place(*floats->get(0));
	Array<SharedImageSet> out(&target);
	out = CT::volumeKeepMask(Array<SharedImageSet>(floats.get()), 3.0);
	pass.expectDevice();
	EXPECT_EQ(read(*target.get(0)), (std::vector<double>{1, 0, 1, 1, 0, 0}));
}

// The metal threshold over image sets, through the type-erased form the projector receives: a one-image
// operand set serves every target frame, and frames outside the target's selection keep their values.
TEST_P(MetalArtifactExpressions, SetThresholdOverFramesAndSelection)
{
	// One value below the threshold, one on it, one just above it and NaN.
	SharedImageSet volume;
	volume.add(values(PixelType::Float, {2.0, 3.0, 3.01, kNaN}));
	SharedImageSet target;
	for (int i = 0; i < 3; ++i)
		target.add(values(PixelType::Float, {7, 7, 7, 7}));
	target.setSelection(Selection({0, 2}));
	const DevicePass pass(GetParam());
	pass.place(*volume.get(0));
	// The unselected frame is placed as well, so in the GPU run it too has a copy that must stay
	// untouched.
	for (int i = 0; i < 3; ++i)
		pass.place(*target.get(i));
	Array<SharedImageSet> v(&volume), out(&target);
	// Wrapping only builds the expression behind its base type; the target is written by the eval
	// call.
	std::unique_ptr<ExprBase> wrapped = CT::metalThreshold(v, 3.0).uniquePolyWrapper();
	wrapped->eval(out);
	pass.expectDevice();
	// The threshold is strict: 3.0 gives 0 and 3.01 gives 1. NaN gives 0 here but 1 in the
	// keep-mask, so the two are complements for NaN as well.
	EXPECT_EQ(read(*target.get(0)), (std::vector<double>{0, 0, 1, 0}));
	EXPECT_EQ(read(*target.get(1)), (std::vector<double>{7, 7, 7, 7}));
	EXPECT_EQ(read(*target.get(2)), (std::vector<double>{0, 0, 1, 0}));
}

// Each test above runs twice, first without GPU copies and then with them.
INSTANTIATE_TEST_SUITE_P(Devices, MetalArtifactExpressions, testing::Values(false, true),
						 [](const testing::TestParamInfo<bool>& info) { return info.param ? "Gpu" : "Cpu"; });
