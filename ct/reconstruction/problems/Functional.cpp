#include "ct/reconstruction/problems/Functional.h"

#include "ct/data/UpdateExpressionUtils.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/operators/LinearOperatorAdjointWrapper.h"
#include "ct/reconstruction/operators/LinearOperatorTreeNode.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

#include <limits>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kFunctionalCategory = "CT.Functional";

		/// The set whose frame shapes the residual's shape follows: b, else the operator's domain (a range
		/// made by the operator is shaped after it), else x.
		const SharedImageSet& shapeSource(const LinearResidual& residual, const SharedImageSet& x)
		{
			if (const SharedImageSet* b = residual.b())
				return *b;
			if (residual.A() && residual.A()->domainRef())
				return *residual.A()->domainRef();
			return x;
		}

		/// Frame count and per-frame width, height, slices and channels: a cache made for one shape must not
		/// meet a set that was reshaped or given other frames since.
		std::vector<int> shapeOf(const SharedImageSet& set)
		{
			std::vector<int> shape{set.size()};
			for (int i = 0; i < set.size(); ++i)
			{
				const ImageDescriptor& d = set.get(i)->descriptor();
				shape.insert(shape.end(), {d.width, d.height, d.slices, d.channels});
			}
			return shape;
		}

		/// Makes sure the cache can hold the residual of x. served is the number of frames the cache must
		/// serve (null: its own frame count) and buffers the image count of a new cache (-1: one per frame).
		void refreshCache(detail::SparseSharedImageSet& cache, std::vector<int>& cacheShape, const LinearResidual& residual,
			const SharedImageSet& x, const int* served, int buffers)
		{
			std::vector<int> shape = shapeOf(shapeSource(residual, x));
			if (cache.container)
			{
				const int needed = served ? *served : cache.container->size();
				if (needed == int(cache.images.size()) && shape == cacheShape)
				{
					// b's geometry may have changed since the last call (a new calibration, a moved detector).
					if (const SharedImageSet* b = residual.b())
					{
						cache.container->components().assign(b->components());
						cache.container->elementwiseComponents().assign(b->elementwiseComponents());
					}
					return;
				}
			}
			cacheShape = std::move(shape);
			if (const SharedImageSet* b = residual.b())
			{
				cache = detail::createSparseSharedImageSetContainer(*b, buffers, PixelType::Float, 0);
				return;
			}
			// Without b the template is x or a range set made for this call only: the cache then holds one
			// buffer per frame, so that no frame mapping ever has to read the template again.
			std::unique_ptr<SharedImageSet> range = residual.A() ? residual.A()->createRangeSis() : nullptr;
			cache = detail::createSparseSharedImageSetContainer(range ? *range : x, -1, PixelType::Float, 0);
			cache.source = nullptr;
		}
	}

	Functional::Functional(std::unique_ptr<LinearOperator> A, SharedImageSet* b, bool hessianAtResidual)
		: Functional(std::make_unique<LinearResidual>(std::move(A), b), hessianAtResidual)
	{
	}

	Functional::Functional(std::unique_ptr<LinearResidual> residual, bool hessianAtResidual)
		: m_residual(std::move(residual))
		, m_hessianAtResidual(hessianAtResidual)
	{
	}

	// The cache (its set, then its buffers) goes first, then the residual with its operator.
	Functional::~Functional() = default;

	void Functional::setMeasurements(SharedImageSet* b)
	{
		if (!m_residual)
			return;
		m_residual->setB(b);
		m_residualCache = detail::SparseSharedImageSet();
		m_cacheShape.clear();
	}

	void Functional::configure(const Properties* properties)
	{
		if (m_residual && m_residual->A())
			static_cast<Configurable&>(*m_residual->A()).configure(properties);
	}

	void Functional::configuration(Properties* properties) const
	{
		if (m_residual && m_residual->A())
			static_cast<const Configurable&>(*m_residual->A()).configuration(properties);
	}

	float Functional::eval(const SharedImageSet& x) const
	{
		if (!m_residual)
			return evalImpl(x);
		refreshCache(m_residualCache, m_cacheShape, *m_residual, x, nullptr, -1);
		SharedImageSet& r = *m_residualCache.container;
		// The value sums every frame of the residual, so every frame must be written, whatever a previous
		// subset step or b's selection at the time the cache was made left selected.
		r.setSelection(Selection());
		const Status status = m_residual->eval(x, r);
		if (status != Status::Success)
		{
			// A cancelled projection is no fault: the caller asked for it to stop.
			if (status != Status::Cancelled)
				LOG_WARN(kFunctionalCategory, "The residual could not be evaluated (status " << int(status) << "); the value is not a number.");
			return std::numeric_limits<float>::quiet_NaN();
		}
		return evalImpl(r);
	}

	Status Functional::gradient(const SharedImageSet& x, SharedImageSet& grad, const Selection* subset, const ImageMath::ExprBase* update) const
	{
		if (!m_residual)
		{
			const SharedImage* focus = x.get(-1);
			const int channels = focus ? focus->descriptor().channels : 0;
			bool noVariable = false;
			std::unique_ptr<SharedImageSet> temp = detail::checkOutExprAndCreateUpdateExprAndTmpOut(update, grad, channels, true, &noVariable).second;
			// An update without a Variable would throw the gradient away: refused before anything is written.
			if (noVariable)
				return Status::Failure;
			SharedImageSet& target = temp ? *temp : grad;
			const Selection previous = grad.selection();
			if (subset)
			{
				grad.setSelection(*subset);
				target.setSelection(*subset);
			}
			Status status = gradientImpl(x, target);
			if (status == Status::Success && update)
			{
				ImageMath::Array<SharedImageSet> gradLeaf(&grad);
				if (!update->eval(gradLeaf, &target))
					status = Status::Failure;
			}
			if (subset)
				grad.setSelection(previous);
			return status;
		}

		const LinearOperator* A = m_residual->A();
		if (!A && !detail::updateHoldsVariable(update))
			return Status::Failure;
		// The cache shrinks to a subset's frames only where the frames can be mapped onto b; an operator is
		// needed for a subset to mean anything.
		const bool subsetCache = subset && A && m_residual->b();
		const int subsetSize = subset ? subset->size() : 0;
		const int buffers = subsetCache && !subset->isNone() ? subsetSize : -1;
		refreshCache(m_residualCache, m_cacheShape, *m_residual, x, subsetCache ? &subsetSize : nullptr, buffers);
		SharedImageSet& r = *m_residualCache.container;
		r.setSelection(A && subset ? *subset : Selection());
		detail::updateSparseSharedImageSet(m_residualCache);
		// A residual that could not be formed would pass its stale or unset values on as a gradient.
		if (const Status status = m_residual->eval(x, r); status != Status::Success)
			return status;
		if (A)
		{
			if (const Status status = gradientImpl(r, r); status != Status::Success)
				return status;
			return A->applyAdjoint(r, grad, update);
		}
		if (!update)
			return gradientImpl(r, grad);
		if (const Status status = gradientImpl(r, r); status != Status::Success)
			return status;
		ImageMath::Array<SharedImageSet> gradLeaf(&grad);
		return update->eval(gradLeaf, &r) ? Status::Success : Status::Failure;
	}

	std::unique_ptr<LinearOperator> Functional::hessian(const SharedImageSet& x) const
	{
		if (!m_residual || !m_residual->A())
			return hessianImpl(x);
		const LinearOperator& A = *m_residual->A();
		const SharedImageSet* at = &x;
		if (m_hessianAtResidual)
		{
			refreshCache(m_residualCache, m_cacheShape, *m_residual, x, nullptr, -1);
			SharedImageSet& r = *m_residualCache.container;
			r.setSelection(Selection());
			if (const Status status = m_residual->eval(x, r); status != Status::Success)
				LOG_WARN(kFunctionalCategory, "The residual for the Hessian could not be evaluated (status " << int(status) << ").");
			at = &r;
		}
		std::unique_ptr<LinearOperator> Ac = A.clone();
		std::unique_ptr<LinearOperator> H = hessianImpl(*at);
		std::unique_ptr<LinearOperator> At = A.adjoint();
		return (std::move(At) * std::move(H)) * std::move(Ac);
	}
}
