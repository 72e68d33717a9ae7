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

	/// Reduces a GPU image to one value per channel on the GPU. Values are taken as the texture holds them:
	/// normalised units for integer images (GlUtils::normalizedToStorage maps them to stored values), the
	/// values themselves for float and half-float images.
	///
	/// The image is folded along its rows on the GPU (one fragment per row, summing in double precision into
	/// a float texture); the row results are combined in double on the CPU.
	class GlReduction
	{
	public:
		/// Reduction operations; the codes are the callers' numbers.
		enum Operation
		{
			/// The arithmetic mean over every pixel.
			Mean = 4
		};

		explicit GlReduction(int operation);
		~GlReduction();
		GlReduction(const GlReduction&) = delete;
		GlReduction& operator=(const GlReduction&) = delete;

		/// One value per channel of the image. Empty without a current context, for an invalid or empty
		/// image and for an operation this class does not know (logged under "GL.GlReduction").
		std::vector<double> reduce(const GlImage& image);

		/// How many reductions ran on the GPU in this process (tests compare differences).
		static uint64_t reductionCount();

	private:
		int m_operation;
		std::unique_ptr<ImageProgram> m_programs[2];
	};
}
