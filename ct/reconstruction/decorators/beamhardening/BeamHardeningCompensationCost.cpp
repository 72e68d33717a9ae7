// The cost function BeamHardeningCompensation offers its optimiser, and the optimiser it makes.

#include "ct/reconstruction/decorators/beamhardening/BeamHardeningCompensation.h"

#include "ct/reconstruction/decorators/beamhardening/BeamHardeningTerms.h"

#include "host/core/Log.h"
#include "host/gl/GlFilterSet.h"
#include "host/lib/DataList.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/OptimizerNL.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <cmath>
#include <limits>

namespace Ostrelan::CT
{
	namespace
	{
		/// NLopt's BOBYQA, a derivative-free local search.
		constexpr int kOptimizerType = 34;
		/// Relative change of the weights at which the default search stops.
		constexpr double kTolerance = 1e-4;
		/// The cost filter's half kernel size in millimetres.
		constexpr double kCostSmoothing = 3.0;

		bool fits(const std::unique_ptr<SharedImageSet>& set, const SharedImageSet& model)
		{
			return set && !set->empty() && set->get(-1)->descriptor().isApprox(model.get(-1)->descriptor());
		}
	}

	std::shared_ptr<Optimizer> BeamHardeningCompensation::createDefaultOptimizer() const
	{
		const int n = p_N.value();
		std::vector<std::string> names;
		for (int i = 0; i < n; ++i)
			names.push_back("c_" + std::to_string(i));
		auto optimizer = std::make_shared<OptimizerNL>(n, kOptimizerType, nullptr, names);
		optimizer->setInitialStep(0.01);
		// The cost is a quadratic in the weights whose terms are nearly collinear: a relative tolerance of
		// 0.01 stops the search well before the minimum and leaves cupping of either sign behind.
		optimizer->setTolerance(kTolerance);
		return optimizer;
	}

	double BeamHardeningCompensation::evaluate(int n, const double* x, double*)
	{
		const double unusable = std::numeric_limits<double>::infinity();
		if (m_termReconstructions.empty())
		{
			// The search minimises: an error must never look like a good value.
			LOG_ERROR(kCategory, "No reconstruction have been created previously!");
			return unusable;
		}
		const SharedImageSet& first = *m_termReconstructions.front();
		if (!fits(m_combinedVolume, first))
			m_combinedVolume = first.clone();
		std::vector<SharedImageSet*> terms;
		for (auto& term : m_termReconstructions)
			terms.push_back(term.get());
		const int count = std::min(n, int(terms.size()));
		if (count < 1 || !BeamHardeningTerms::combine(*m_combinedVolume, terms, x, count))
			return unusable;

		double cost = unusable;
		if (p_mode.value() == SingleMaterial)
		{
			if (!m_phantomMask)
				return unusable;
			// The deviation is measured relative to the phantom's value, so that its balance with the
			// unit-free penalties does not depend on the units of the reconstruction: in 1/mm a phantom of
			// water reconstructs near 0.02, and the absolute squared deviations would be so small that the
			// penalty on x_1 alone decided the shape of the correction.
			const double reference = m_phantomValue != 0.0 && std::isfinite(m_phantomValue) ? m_phantomValue * m_phantomValue : 1.0;
			const double deviation =
				BeamHardeningTerms::maskedDeviation(*m_combinedVolume, m_phantomValue, *m_phantomMask->maskImage()) / reference;
			double s = 0.0;
			for (int i = 0; i < count; ++i)
				s += x[i];
			const double lambda = double(p_lambda.value());
			const double linear = count > 1 ? x[1] : 0.0;
			cost = deviation + lambda * (s - 1.0) * (s - 1.0) + lambda * (linear - 1.0) * (linear - 1.0);
		}
		else
		{
			if (!m_nonEdgeMask)
				return unusable;
			if (!fits(m_tvImage, first))
			{
				m_tvImage = first.clone();
				m_tvImage->setName("monomial combination TV");
			}
			if (!m_costFilter)
			{
				m_costFilter = std::make_unique<GlFilterSet>(m_combinedVolume.get(), GlFilterSet::Smoothing);
				m_costFilter->setHalfKernelSize(kCostSmoothing);
				m_costFilter->setMetricMode(true);
				m_costFilter->setInPlace(true);
			}
			else
				m_costFilter->setInput(DataList({m_combinedVolume.get()}));
			m_costFilter->compute();
			if (m_costFilter->status() != Success)
				return unusable;
			cost = BeamHardeningTerms::maskedTotalVariation(*m_combinedVolume, *m_tvImage, *m_nonEdgeMask->maskImage());
		}
		return std::isnan(cost) ? unusable : cost;
	}
}
