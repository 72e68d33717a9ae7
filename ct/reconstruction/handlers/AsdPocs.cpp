/*
 * Interleaves total-variation descent with a solver's own iterations. The constructor takes over
 * the problem's regularisation term when it is the only one and an IsotropicTV; otherwise the
 * handler stays disabled. The start event re-arms the measurement of the step length, the first
 * post-iteration event measures it, and later ones in the same solve reuse it.
 */
#include "ct/reconstruction/handlers/AsdPocs.h"

#include "ct/reconstruction/problems/IsotropicTV.h"
#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <cmath>
#include <utility>

namespace Ostrelan::CT
{
	namespace
	{
		/// Sum of the squared intensities over every frame, voxel and channel.
		double sumOfSquares(const SharedImageSet& set)
		{
			// The sum has one entry per channel, so channels with 9 and 16 give 25.
			const Eigen::VectorXd perChannel = ImageMath::Array<const SharedImageSet>(&set).pow2().sum();
			double sum = 0.0;
			for (Eigen::Index c = 0; c < perChannel.size(); ++c)
				sum += perChannel[c];
			return sum;
		}
	}

	AsdPocs::AsdPocs(OptimizationProblem& problem)
	{
		numAdsPocsIterations.setAttribute("min", "0");
		setEnabled(false);
		std::list<OptimizationProblem::RegTerm>& terms = problem.regTerms();
		if (terms.size() == 1 && dynamic_cast<IsotropicTV*>(terms.front().functional))
		{
			LOG_INFO("", "TV regularization detected. Adding ASD-POCS step.");
			setEnabled(true);
			terms.front().enabled = false;
			// This points into the problem's list, so the problem and this term must outlive the
			// handler.
			m_term = &terms.front();
		}
	}

	// Only the gradient buffer is moved; the source keeps its term and settings and would clone a
	// new buffer if used again.
	AsdPocs::AsdPocs(AsdPocs&& other)
		: EventHandler(other)
		, numAdsPocsIterations(other.numAdsPocsIterations)
		, m_term(other.m_term)
		, m_stepNorm(other.m_stepNorm)
		, m_gradient(std::move(other.m_gradient))
		, m_firstIteration(other.m_firstIteration)
	{
	}

	AsdPocs& AsdPocs::operator=(AsdPocs&& other)
	{
		EventHandler::operator=(other);
		numAdsPocsIterations = other.numAdsPocsIterations;
		m_term = other.m_term;
		m_stepNorm = other.m_stepNorm;
		m_gradient = std::move(other.m_gradient);
		m_firstIteration = other.m_firstIteration;
		return *this;
	}

	AsdPocs::~AsdPocs() = default;

	void AsdPocs::startImpl(SharedImageSet&, Event, Progress*)
	{
		m_firstIteration = true;
	}

	void AsdPocs::postIterationImpl(SharedImageSet& solution, Event, Progress* progress)
	{
		// The weight is dereferenced in the step formula, so without one no step is taken.
		if (!m_term || !m_term->functional || !m_term->factor)
			return;
		if (!m_gradient)
			m_gradient = solution.clone();
		if (m_firstIteration)
		{
			m_stepNorm = float(std::sqrt(sumOfSquares(solution)));
			m_firstIteration = false;
		}

		const int steps = numAdsPocsIterations;
		Progress::Task task(progress, steps, "TV steps...");
		task.displayUpdates = true;
		ImageMath::Array<SharedImageSet> x(&solution);
		const ImageMath::Array<SharedImageSet> g(m_gradient.get());
		for (int k = 0; k < steps; ++k)
		{
			if (task.wasCanceled())
				break;
			// The gradient is formed anew at the volume the previous step left; on failure the
			// steps already taken remain.
			const Status status = m_term->functional->gradient(solution, *m_gradient, nullptr, nullptr);
			if (status != Status::Success)
			{
				LOG_ERROR("CT.Solver", "The total-variation gradient of the ASD-POCS step cannot be formed.");
				fail(status);
				break;
			}
			const double g2 = sumOfSquares(*m_gradient);
			// A flat solution has no direction to descend in; the step would divide by zero.
			if (g2 > 0.0)
			{
				// Dividing by the gradient's norm fixes the length of the step: norm 200, weight
				// 0.01 and g2 = 16 give s = 2 / 4 = 0.5, and 0.5 * g has length 2.
				const double s = double(m_stepNorm * *m_term->factor) / std::sqrt(g2);
				x.assign(x - ImageMath::Scalar<double>(s) * g);
			}
			task.incrementStep(1);
		}
	}
}
