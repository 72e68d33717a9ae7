#include "ct/reconstruction/operators/MatrixLinearOperator.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/data/UpdateExpressionUtils.h"
#include "ct/reconstruction/operators/MatrixLinearOperatorKernels.h"
#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <memory>
#include <string>

namespace Ostrelan::CT
{
	namespace MatrixLinearOperatorDetail
	{
		constexpr const char* kCategory = "CT.MatrixLinearOperator";

		/// The number of values of the set, or -1 (logged) when an image cannot take part: a pixel type
		/// without CPU form.
		int64_t valueCount(const SharedImageSet& set, const char* side)
		{
			int64_t n = 0;
			for (int i = 0; i < set.size(); ++i)
			{
				const SharedImage* image = set.get(i);
				if (!dispatchPixelType(image->descriptor().pixelType, [](auto) {}))
				{
					LOG_ERROR(kCategory, "Image " << i << " of the " << side << " set has the pixel type " << int(image->descriptor().pixelType)
							 << ", which has no CPU form.");
					return -1;
				}
				n += int64_t(image->size());
			}
			return n;
		}
	}

	MatrixLinearOperator::MatrixLinearOperator(const SharedImageSet& domain, const SharedImageSet& range, const Eigen::MatrixXf& matrix)
		: LinearOperatorEvalInputExpr<1>(&domain, &range, true)
		, m_matrix(&matrix)
	{
	}

	MatrixLinearOperator::~MatrixLinearOperator() = default;

	Status MatrixLinearOperator::apply(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const
	{
		return run(false, x, y, update);
	}

	Status MatrixLinearOperator::applyAdjoint(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const
	{
		return run(true, x, y, update);
	}

	Status MatrixLinearOperator::run(bool adjoint, const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const
	{
		using MatrixLinearOperatorDetail::kCategory;
		using MatrixLinearOperatorDetail::valueCount;
		if (x.size() == 0)
		{
			LOG_ERROR(kCategory, "The input image set holds no image.");
			return Status::InvalidInput;
		}
		if (y.size() == 0)
			return Status::Success;

		const int64_t inputValues = valueCount(x, "input");
		const int64_t outputValues = valueCount(y, "output");
		if (inputValues < 0 || outputValues < 0)
			return Status::InvalidInput;
		const Eigen::MatrixXf& m = *m_matrix;
		const int64_t rowsNeeded = adjoint ? inputValues : outputValues;
		const int64_t columnsNeeded = adjoint ? outputValues : inputValues;
		if (rowsNeeded > int64_t(m.rows()) || columnsNeeded > int64_t(m.cols()))
		{
			LOG_ERROR(kCategory, "The matrix of " << m.rows() << " x " << m.cols() << " values is too small for " << inputValues << " input and " << outputValues
							 << " output values.");
			return Status::InvalidInput;
		}

		// The CPU copies of the inputs that take part, fetched (and brought up to date) before anything is written.
		const Selection sx = x.selection();
		std::vector<std::shared_ptr<MemImage>> inputs(size_t(x.size()));
		for (int j = 0; j < x.size(); ++j)
		{
			if (!sx.isSelected(j, Selection::EmptyIsAll))
				continue;
			x.get(j)->syncMem();
			inputs[size_t(j)] = x.get(j)->sharedMem();
			if (!inputs[size_t(j)])
			{
				LOG_ERROR(kCategory, "Image " << j << " of the input set has no CPU copy.");
				return Status::InvalidInput;
			}
		}

		bool noVariable = false;
		auto [accumulate, temporary] = detail::checkOutExprAndCreateUpdateExprAndTmpOut(update, y, y.get(0)->descriptor().channels, false, &noVariable);
		if (noVariable)
			return Status::Failure;
		// An update applied once at the end reads the result from a set of its own: y is then written by the
		// update alone (nothing of the result stays in y when the update is refused), and never read and
		// written at once.
		if (update && accumulate && !temporary)
			temporary = detail::cloneContainer(y, std::nullopt, y.get(0)->descriptor().channels);
		SharedImageSet& target = temporary ? *temporary : y;

		const Selection sy = y.selection();
		int64_t outputOffset = 0;
		for (int i = 0; i < y.size(); ++i)
		{
			const int64_t outputCount = int64_t(y.get(i)->size());
			if (!sy.isSelected(i, Selection::EmptyIsAll))
			{
				outputOffset += outputCount;
				continue;
			}

			Eigen::VectorXf t = Eigen::VectorXf::Zero(Eigen::Index(outputCount));
			int64_t inputOffset = 0;
			for (int j = 0; j < x.size(); ++j)
			{
				if (inputs[size_t(j)])
					detail::accumulateMatrixBlock(m, adjoint, outputOffset, inputOffset, *inputs[size_t(j)], t);
				inputOffset += int64_t(x.get(j)->size());
			}

			// The result goes straight into the target image, or, for a per-image update, into a copy of y's
			// image from which the update writes y.
			std::unique_ptr<SharedImage> result;
			if (!accumulate)
				result = y.get(i)->clone();
			SharedImage& out = result ? *result : *target.get(i);
			MemImage* memory = out.mem();
			if (!memory || !detail::storeMatrixResult(t, *memory))
			{
				LOG_ERROR(kCategory, "Image " << i << " of the output set cannot be written (no CPU copy, or a temporary output of another size).");
				return Status::Failure;
			}
			out.setDirtyMem();

			if (result && update)
			{
				const std::unique_ptr<ImageMath::ExprBase> form = update->convertToSharedImgExpr(size_t(i));
				ImageMath::Array<SharedImage> leaf(y.get(i), false, ImageMath::MagFilter::Nearest, ImageMath::Wrap::ClampToEdge);
				if (!form->eval(leaf, result.get()))
					return Status::Failure;
			}
			outputOffset += outputCount;
		}

		if (accumulate && update)
		{
			ImageMath::Array<SharedImageSet> leaf(&y, false, ImageMath::MagFilter::Nearest, ImageMath::Wrap::ClampToEdge);
			if (!update->eval(leaf, temporary ? temporary.get() : &y))
				return Status::Failure;
		}
		return Status::Success;
	}

	std::unique_ptr<LinearOperator> MatrixLinearOperator::clone() const
	{
		return std::make_unique<MatrixLinearOperator>(*this);
	}
}
