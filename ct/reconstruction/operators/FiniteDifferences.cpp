/*
 * Applies the discrete gradient, or its transpose, to the images of a set one by one. Both
 * directions go through run(), which first checks image counts, channels and sizes, so that a
 * mismatch is reported before y is touched. It then hands runPerImage two callbacks: one says
 * whether image i is computed at all, the other fills it with the stencil's result or with zeros,
 * depending on the selections of x and y.
 */
#include "ct/reconstruction/operators/FiniteDifferences.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/operators/FiniteDifferenceExpressions.h"
#include "ct/reconstruction/operators/IntegerFill.h"
#include "ct/reconstruction/operators/PerImageUpdate.h"
#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

#include <optional>
#include <string>

namespace Ostrelan::CT
{
	namespace FiniteDifferencesDetail
	{
		constexpr const char* kCategory = "CT.FiniteDifferences";

		/// Checks the channel counts of every image that the call computes, before anything is written. The
		/// d-channel side is the output of apply and the input of applyAdjoint; the other side has one channel.
		bool channelsFit(bool adjoint, const SharedImageSet& x, const SharedImageSet& y)
		{
			const Selection& sx = x.selection();
			const Selection& sy = y.selection();
			for (int i = 0; i < x.size(); ++i)
			{
				const bool inX = sx.isSelected(i, Selection::EmptyIsAll);
				const bool inY = sy.isSelected(i, Selection::EmptyIsAll);
				// The forward direction leaves images selected in neither set alone, so their
				// channels do not matter. The adjoint writes every image, at least with zeros, and
				// therefore checks them all.
				if (!adjoint && !inX && !inY)
					continue;
				const ImageDescriptor& dx = x.get(i)->descriptor();
				const ImageDescriptor& dy = y.get(i)->descriptor();
				if (!adjoint)
				{
					// An input with several rows but one slice has two axes, so its output needs
					// two channels; with several slices it needs three.
					if (dy.channels != dx.dimension())
					{
						LOG_ERROR(kCategory, "Number of channels in output not correct.");
						return false;
					}
					// The input is read only when the image is selected in both sets. If just one
					// selects it, the output becomes zero and the input's channel count is
					// irrelevant.
					if (inX && inY && dx.channels != 1)
					{
						LOG_ERROR(kCategory, "Number of channels in Input not correct.");
						return false;
					}
				}
				else
				{
					// The roles are swapped here: x holds the gradient, and y's axes determine how
					// many channels it must have.
					if (dx.channels != dy.dimension())
					{
						LOG_ERROR(kCategory, "Number of channels in Input not correct.");
						return false;
					}
					if (dy.channels != 1)
					{
						LOG_ERROR(kCategory, "Number of channels in output not correct.");
						return false;
					}
				}
			}
			return true;
		}
	}

	// The range stays null because a gradient set has other channel counts than the domain;
	// createRangeSis makes one when asked.
	FiniteDifferences::FiniteDifferences(const SharedImageSet& domain) : LinearOperatorEvalInputExpr<1>(&domain, nullptr) {}

	FiniteDifferences::~FiniteDifferences() = default;

	Status FiniteDifferences::apply(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const
	{
		return run(false, x, y, update);
	}

	Status FiniteDifferences::applyAdjoint(const SharedImageSet& g, SharedImageSet& y, const ImageMath::ExprBase* update) const
	{
		return run(true, g, y, update);
	}

	Status FiniteDifferences::run(bool adjoint, const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const
	{
		using FiniteDifferencesDetail::kCategory;
		using FiniteDifferencesDetail::channelsFit;
		// The counts must be compared first, since the checks below use x's indices to fetch
		// images from y.
		if (!detail::imageCountsFit(kCategory, x, y))
			return Status::InvalidInput;
		if (!channelsFit(adjoint, x, y))
			return Status::InvalidInput;
		// The differences are written voxel for voxel: an output of another size would be read or written
		// outside its images.
		for (int i = 0; i < x.size(); ++i)
			if (x.get(i)->dimensions() != y.get(i)->dimensions())
			{
				LOG_ERROR(kCategory, "Image sizes do not match.");
				return Status::InvalidInput;
			}

		const Selection& sx = x.selection();
		const Selection& sy = y.selection();
		const auto inX = [&](int i) { return sx.isSelected(i, Selection::EmptyIsAll); };
		const auto inY = [&](int i) { return sy.isSelected(i, Selection::EmptyIsAll); };
		const int resultChannels = adjoint ? 1 : x.get(0)->descriptor().dimension();
		// With four images, x selecting 0 and 1 and y selecting 1 and 2, apply computes the
		// gradient for image 1, gives zeros for 0 and 2 and skips 3. The adjoint computes image 1
		// and gives zeros for the other three.
		return detail::runPerImage(kCategory, y, resultChannels, update, [&](int i) { return adjoint || inX(i) || inY(i); },
			[&](int i, SharedImage& out, std::string& why) {
				if (inX(i) && inY(i))
					return adjoint ? detail::evaluateAdjointDifferences(*x.get(i), out, why) : detail::evaluateForwardDifferences(*x.get(i), out, why);
				return detail::fillWithInteger(out, 0, false, why);
			});
	}

	std::unique_ptr<LinearOperator> FiniteDifferences::clone() const
	{
		// The operator has no data members of its own, so the copy constructor carries over all
		// there is, and the copy refers to the same borrowed domain.
		return std::make_unique<FiniteDifferences>(*this);
	}

	std::unique_ptr<SharedImageSet> FiniteDifferences::createRangeSis() const
	{
		const SharedImageSet* domain = domainRef();
		if (!domain)
			return nullptr;
		// Index -1 asks for the focused image, whose axis count sets the channels of the whole new
		// set: a focused volume with several slices gives three.
		const SharedImage* focused = domain->get(-1);
		return detail::cloneContainer(*domain, std::nullopt, focused ? focused->descriptor().dimension() : 0);
	}
}
