/*
 * Compares MorphologicalOperationsAlgorithm with a slow, plain box loop on random byte masks, and
 * checks the disc neighbourhood on float frames by geometric bounds and pixel counts. Expected
 * results are computed before compute(), because by default the algorithm overwrites its input.
 * Further tests cover the copying mode, an image that starts on the GPU, and settings or inputs
 * that must be refused.
 */
#include "host/lib/MorphologicalOperationsAlgorithm.h"

#include "host/lib/GlImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace Ostrelan;

namespace MorphologicalOperationsAlgorithmTest
{
	namespace
	{
		std::shared_ptr<TypedImage<uint8_t>> randomMask(int w, int h, int d, unsigned seed)
		{
			// The fixed seed makes a failing mask repeatable, and a density of 0.35 leaves both
			// set and clear pixels for either operation to act on.
			auto image = std::make_shared<TypedImage<uint8_t>>(w, h, d, 1);
			std::mt19937 rng(seed);
			std::bernoulli_distribution on(0.35);
			for (size_t i = 0; i < image->descriptor().pixelCount(); ++i)
				(*image)[i] = on(rng) ? 1 : 0;
			return image;
		}

		/// Plain box minimum / maximum: the box covers offsets k − size / 2, k = 0 … size − 1, along each
		/// axis (along z only for volumes); pixels outside the image are skipped.
		using ByteMask = std::unique_ptr<TypedImage<uint8_t>>;

		ByteMask referenceBasic(const TypedImage<uint8_t>& in, int size, bool dilate)
		{
			const Eigen::Vector3i dim = in.dimensions();
			ByteMask out = TypedImage<uint8_t>::create(dim.x(), dim.y(), dim.z(), 1);
			// For odd sizes the box is centred, for even ones it reaches one further to the
			// negative side: size 3 covers −1 … 1, size 2 covers −1 … 0, size 10 covers −5 … 4.
			const int a = size / 2;
			const int zSize = dim.z() > 1 ? size : 1;
			const int za = dim.z() > 1 ? a : 0;
			for (int z = 0; z < dim.z(); ++z)
				for (int y = 0; y < dim.y(); ++y)
					for (int x = 0; x < dim.x(); ++x)
					{
						// These are the neutral starts for maximum and minimum. The offset k =
						// size / 2 is the pixel itself, so for sizes from 1 up at least one value
						// is always read.
						int v = dilate ? 0 : 255;
						for (int kz = 0; kz < zSize; ++kz)
							for (int ky = 0; ky < size; ++ky)
								for (int kx = 0; kx < size; ++kx)
								{
									const int sx = x + kx - a, sy = y + ky - a, sz = z + kz - za;
									if (!in.hasIndex(sx, sy, sz))
										continue;
									v = dilate ? std::max<int>(v, in.at(sx, sy, sz)) : std::min<int>(v, in.at(sx, sy, sz));
								}
						out->at(x, y, z) = uint8_t(v);
					}
			return out;
		}

		// Modes are 0 dilation, 1 erosion, 2 opening (erosion, then dilation) and 3 closing (the
		// reverse). Both passes use the same offsets without mirroring, so even sizes shift the
		// result: closing a lone pixel at x = 5 with size 2 leaves it at x = 6.
		ByteMask reference(const TypedImage<uint8_t>& in, int size, int mode)
		{
			switch (mode)
			{
				case 0: return referenceBasic(in, size, true);
				case 1: return referenceBasic(in, size, false);
				case 2: return referenceBasic(*referenceBasic(in, size, false), size, true);
				default: return referenceBasic(*referenceBasic(in, size, true), size, false);
			}
		}

		void expectEqualImages(const TypedImage<uint8_t>& a, const TypedImage<uint8_t>& b)
		{
			ASSERT_EQ(a.descriptor().pixelCount(), b.descriptor().pixelCount());
			// Counting first gives one failure with the number of wrong pixels instead of one
			// message per pixel.
			int differing = 0;
			for (size_t i = 0; i < a.descriptor().pixelCount(); ++i)
				differing += a[i] != b[i];
			EXPECT_EQ(differing, 0);
		}

		struct Case
		{
			int mode;
			int size;
			int slices;
		};
	}

	// Carries no state of its own; each Case in the table below becomes a separate test.
	class MorphologyCases : public testing::TestWithParam<Case>
	{
	};

	TEST_P(MorphologyCases, MatchesPlainBoxLoopInPlace)
	{
		const Case c = GetParam();
		// Unequal width and height make swapped axes show. The seed varies with mode and size:
		// mode 2 with size 3 gives 7 + 62 + 3 = 72.
		auto image = randomMask(17, 13, c.slices, 7u + unsigned(c.mode * 31 + c.size));
		// Has to come before compute(), which writes into the very image the set refers to.
		const ByteMask expected = reference(*image, c.size, c.mode);
		SharedImageSet set(std::make_shared<SharedImage>(image));
		MorphologicalOperationsAlgorithm algorithm(&set);
		EXPECT_TRUE(algorithm.inPlace()); // the initial setting: the set itself is changed
		algorithm.setOpMode(c.mode);
		algorithm.setOpSize(c.size);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		expectEqualImages(*image, *expected);
		EXPECT_EQ(algorithm.takeOutput().size(), 0);
	}

	// The values are mode, size, slices. Besides the odd sizes there are even ones (2 and 10),
	// size 1, which changes nothing, and size 10, whose box runs over the border for most rows of
	// a 13 pixel high image. Six slices bring in the z axis.
	INSTANTIATE_TEST_SUITE_P(Table, MorphologyCases,
							 testing::Values(Case{0, 3, 1}, Case{1, 3, 1}, Case{2, 3, 1}, Case{3, 3, 1}, Case{0, 2, 1},
											 Case{3, 10, 1}, Case{2, 1, 1}, Case{0, 3, 6}, Case{1, 2, 6}, Case{2, 3, 6},
											 Case{3, 5, 6}));

	TEST(MorphologicalOperationsAlgorithm, CopyLeavesTheInputAndHandsOverTheResult)
	{
		auto image = randomMask(11, 9, 1, 3);
		const ByteMask before = image->cloneTyped();
		SharedImageSet set(std::make_shared<SharedImage>(image));
		MorphologicalOperationsAlgorithm algorithm(&set);
		algorithm.setInPlace(false);
		algorithm.setOpMode(MorphologicalOperationsAlgorithm::Closing);
		algorithm.setOpSize(3);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		expectEqualImages(*image, *before);
		OwningDataList out = algorithm.takeOutput();
		ASSERT_EQ(out.size(), 1);
		auto* result = dynamic_cast<SharedImageSet*>(out.get(0));
		ASSERT_NE(result, nullptr);
		// The reference runs on the saved copy, and the cast relies on the result keeping the
		// input's uint8_t pixels.
		expectEqualImages(static_cast<TypedImage<uint8_t>&>(*result->get(0)->mem()), *reference(*before, 3, 3));
	}

	TEST(MorphologicalOperationsAlgorithm, ReadsANewerGpuCopyAndFlagsTheCpuCopy)
	{
		auto image = randomMask(12, 10, 1, 5);
		const ByteMask expected = reference(*image, 3, 0);
		// The shared image is built from the GPU copy alone, so the pixels have to be fetched from
		// there before they can be processed.
		auto shared = std::make_shared<SharedImage>(std::make_unique<GlImage>(*image));
		SharedImageSet set(shared);
		MorphologicalOperationsAlgorithm algorithm(&set);
		// The size is not set here, so the comparison also pins the initial size: it must act like
		// the 3 given to the reference.
		algorithm.setOpMode(MorphologicalOperationsAlgorithm::Dilation);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		ASSERT_NE(shared->mem(), nullptr);
		expectEqualImages(static_cast<TypedImage<uint8_t>&>(*shared->mem()), *expected);
		EXPECT_TRUE(shared->isMemCurrent());
		EXPECT_FALSE(shared->isGlCurrent());
	}

	TEST(MorphologicalOperationsAlgorithm, RefusesWhatItCannotProcessAndWritesNothing)
	{
		auto image = randomMask(6, 5, 1, 9);
		const ByteMask before = image->cloneTyped();
		struct Refusal
		{
			int mode;
			int size;
		};
		// Two modes just outside 0 … 3, then two sizes below 1. All four runs share one image, so
		// the single comparison after the loop covers them all.
		for (const Refusal r : {Refusal{4, 3}, Refusal{-1, 3}, Refusal{0, 0}, Refusal{1, -2}})
		{
			SharedImageSet set(std::make_shared<SharedImage>(image));
			MorphologicalOperationsAlgorithm algorithm(&set);
			algorithm.setOpMode(r.mode);
			algorithm.setOpSize(r.size);
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput) << r.mode << " " << r.size;
		}
		expectEqualImages(*image, *before);

		SharedImageSet shorts(std::make_shared<SharedImage>(std::make_shared<TypedImage<int16_t>>(6, 5, 1, 1)));
		SharedImageSet twoChannels(std::make_shared<SharedImage>(std::make_shared<TypedImage<uint8_t>>(6, 5, 1, 2)));
		SharedImageSet floatVolume(std::make_shared<SharedImage>(std::make_shared<TypedImage<float>>(6, 5, 3, 1)));
		for (SharedImageSet* set : {&shorts, &twoChannels, &floatVolume})
		{
			MorphologicalOperationsAlgorithm algorithm(set);
			// The disc is asked for only with the float volume; the other two keep the box, so
			// their refusal comes from the pixel type or the channel count.
			algorithm.setDistance(set == &floatVolume ? MorphologicalOperationsAlgorithm::Disc : MorphologicalOperationsAlgorithm::Box);
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
		}
		MorphologicalOperationsAlgorithm unknownDistance(&floatVolume);
		unknownDistance.setDistance(2);
		unknownDistance.compute();
		EXPECT_EQ(unknownDistance.status(), Algorithm::InvalidInput);
	}

	namespace
	{
		/// A float frame: background b, and a disc of radius r around c with value v.
		std::shared_ptr<TypedImage<float>> discFrame(int size, double r, float b, float v)
		{
			auto image = std::make_shared<TypedImage<float>>(size, size, 1, 1);
			// For an odd size the centre falls on a pixel (31 gives 15); for an even one it would
			// lie between pixels.
			const double c = 0.5 * (size - 1);
			for (int y = 0; y < size; ++y)
				for (int x = 0; x < size; ++x)
					image->at(x, y) = (x - c) * (x - c) + (y - c) * (y - c) <= r * r ? v : b;
			return image;
		}

		// Changes the image in place. It returns void because ASSERT_EQ needs that, and a failed
		// assertion leaves only this function, not the calling test.
		void run(std::shared_ptr<TypedImage<float>> image, int size, int mode, int distance)
		{
			SharedImageSet set(std::make_shared<SharedImage>(image));
			MorphologicalOperationsAlgorithm algorithm(&set);
			algorithm.setOpSize(size);
			algorithm.setOpMode(mode);
			algorithm.setDistance(distance);
			algorithm.compute();
			ASSERT_EQ(algorithm.status(), Algorithm::Success);
		}
	}

	TEST(MorphologicalOperationsAlgorithm, GreyValueDiscOnFloatFrames)
	{
		using M = MorphologicalOperationsAlgorithm;
		// A closing of radius 6 fills a dark disc of radius 5 and leaves the flat rest as it was.
		auto dark = discFrame(31, 5.0, 2.0f, 0.5f);
		// Even the centre (15, 15) reaches a bright pixel at (21, 15), 6 away, so the dilation
		// makes the whole frame 2.0 and the erosion keeps it. Minimum and maximum only pick
		// existing values, so exact comparison works.
		run(dark, 6, M::Closing, M::Disc);
		for (size_t i = 0; i < dark->size(); ++i)
			ASSERT_EQ((*dark)[i], 2.0f) << i;

		// An opening of radius 2 removes a line 3 pixels wide and keeps a disc of radius 4: all of it but a
		// few rim pixels between the digital discs' corners, nothing outside it.
		auto frame = discFrame(31, 4.0, 0.0f, 3.0f);
		// Taken before the line is drawn: it is the upper bound of the result, and the radius 3
		// disc is the lower one.
		const auto disc = frame->cloneTyped();
		const auto core = discFrame(31, 3.0, 0.0f, 3.0f);
		for (int y = 0; y < 31; ++y)
			for (int x = 0; x < 3; ++x)
				frame->at(x + 1, y) = 3.0f;
		// The line fills columns 1 to 3. Column 0 stays dark, so the line has a dark pixel on both
		// sides and cannot survive by touching the border.
		run(frame, 2, M::Opening, M::Disc);
		int kept = 0, inDisc = 0;
		for (size_t i = 0; i < frame->size(); ++i)
		{
			ASSERT_LE((*frame)[i], (*disc)[i]) << i;
			ASSERT_GE((*frame)[i], (*core)[i]) << i;
			kept += (*frame)[i] == 3.0f;
			inDisc += (*disc)[i] == 3.0f;
		}
		// The radius 4 disc has 49 pixels, so at least 40 must remain.
		EXPECT_GE(kept, 0.8 * inDisc) << kept << " of " << inDisc;

		// The disc is a radius, the box a width: dilating one bright pixel.
		for (const int distance : {int(M::Box), int(M::Disc)})
		{
			auto point = std::make_shared<TypedImage<float>>(9, 9, 1, 1);
			point->at(4, 4) = 1.0f;
			run(point, 2, M::Dilation, distance);
			int lit = 0;
			for (size_t i = 0; i < point->size(); ++i)
				lit += (*point)[i] == 1.0f;
			// The box of width 2 lights 2 × 2 = 4 pixels; the disc of radius 2 lights rows of 1,
			// 3, 5, 3 and 1, together 13.
			EXPECT_EQ(lit, distance == M::Box ? 4 : 13) << distance;
		}
	}
}
