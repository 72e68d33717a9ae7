/*
 * Multiplies blocks of a dense matrix with image values and writes the sums back into an image.
 * Both entry points turn the runtime pixel type into a C++ type and pass the cast image to a typed
 * helper. Contributions add up in t, which is never cleared here, so rounding to the output type
 * waits until the store.
 */
#include "ct/reconstruction/operators/MatrixLinearOperatorKernels.h"

#include "host/imagemath/StoreRules.h"
#include "host/lib/TypedImage.h"

#include <type_traits>

namespace Ostrelan::CT::detail
{
	namespace
	{
		template <typename T>
		void accumulateTyped(const Eigen::MatrixXf& matrix, bool adjoint, int64_t outputOffset, int64_t inputOffset, const TypedImage<T>& input,
			Eigen::VectorXf& t)
		{
			const Eigen::Index nIn = Eigen::Index(input.size());
			const Eigen::Index nOut = t.size();
			// An empty side adds nothing, and accumulateMatrixBlock still returns true.
			if (nIn == 0 || nOut == 0)
				return;
			const Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, 1>> stored(input.pointer(), nIn);
			auto multiply = [&](const auto& v) {
				// With 3 inputs and 2 outputs, the adjoint takes a 3 x 2 block and transposes it
				// to 2 x 3, the shape the forward branch reads directly.
				if (adjoint)
					t.noalias() += matrix.block(inputOffset, outputOffset, nIn, nOut).transpose() * v;
				else
					t.noalias() += matrix.block(outputOffset, inputOffset, nOut, nIn) * v;
			};
			// A float input is multiplied in place; every other type is rounded to the nearest float first.
			if constexpr (std::is_same_v<T, float>)
				multiply(stored);
			else
				multiply(Eigen::VectorXf(stored.template cast<float>()));
		}

		template <typename T>
		void storeTyped(const Eigen::VectorXf& t, TypedImage<T>& output)
		{
			T* values = output.pointer();
			for (Eigen::Index k = 0; k < t.size(); ++k)
				values[k] = ImageMath::storeValue<T>(double(t[k]));
		}
	}

	bool accumulateMatrixBlock(const Eigen::MatrixXf& matrix, bool adjoint, int64_t outputOffset, int64_t inputOffset, const MemImage& input,
		Eigen::VectorXf& t)
	{
		bool done = false;
		dispatchPixelType(input.descriptor().pixelType, [&](auto tag) {
			using T = decltype(tag);
			if (const auto* typed = dynamic_cast<const TypedImage<T>*>(&input))
			{
				accumulateTyped(matrix, adjoint, outputOffset, inputOffset, *typed, t);
				done = true;
			}
		});
		return done;
	}

	bool storeMatrixResult(const Eigen::VectorXf& t, MemImage& output)
	{
		bool done = false;
		dispatchPixelType(output.descriptor().pixelType, [&](auto tag) {
			using T = decltype(tag);
			// The size test keeps storeTyped, which loops over t's length, inside the image's
			// buffer; a mismatch returns false with nothing written.
			if (auto* typed = dynamic_cast<TypedImage<T>*>(&output); typed && Eigen::Index(typed->size()) == t.size())
			{
				storeTyped(t, *typed);
				done = true;
			}
		});
		return done;
	}
}
