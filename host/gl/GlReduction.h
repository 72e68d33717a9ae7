#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace Ostrelan
{
	class GlImage;
}

namespace Ostrelan::GL
{
	class ImageProgram;

	/// Reduces a GPU image to one value per channel on the GPU: the mean, the minimum or the maximum, over
	/// every pixel or only over the pixels where a mask image is not 0 (the average, minimum and maximum
	/// reductions of the host). Values are taken as the texture holds them: normalised units for integer
	/// images (GlUtils::normalizedToStorage maps them to stored values), the values themselves for float and
	/// half-float images.
	///
	/// The image is folded along its rows on the GPU (one fragment per row, in double precision, into a
	/// float texture); the row results are combined in double on the CPU. A masked reduction first counts
	/// the mask's non-zero pixels per row the same way, so rows without any take no part.
	class GlReduction
	{
	public:
		/// Reduction operations; the codes are the callers' numbers.
		enum Operation
		{
			/// The smallest value.
			Min = 1,
			/// The largest value.
			Max = 2,
			/// The arithmetic mean.
			Mean = 4
		};

		explicit GlReduction(int operation);
		~GlReduction();
		GlReduction(const GlReduction&) = delete;
		GlReduction& operator=(const GlReduction&) = delete;

		int operation() const { return m_operation; }

		/// One value per channel of the image. Empty without a current context, for an invalid or empty
		/// image and for an operation this class does not know (logged under "GL.GlReduction").
		std::vector<double> reduce(const GlImage& image);
		/// The same over the pixels where the mask (a GPU image of the image's width, height and slices;
		/// its first channel) is not 0. Empty also when the sizes differ or the mask keeps no pixel (logged).
		/// A null mask reduces every pixel.
		std::vector<double> reduce(const GlImage& image, const GlImage* mask);

		/// How many reductions ran on the GPU in this process (tests compare differences).
		static uint64_t reductionCount();

	private:
		/// Draws the per-row results of the program variant into a RGBA float texture of height × slices
		/// texels and downloads them; false when the draw fails.
		bool drawRows(int variant, const GlImage& image, const GlImage* mask, std::vector<float>& rows);

		int m_operation;
		/// Program variants by (operation kind, masked, 3-D).
		std::unique_ptr<ImageProgram> m_programs[4][2][2];
	};
}
