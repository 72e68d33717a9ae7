#include "ct/registration/GeometrySelfCalibration.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/FiniteValues.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/operators/Status.h"
#include "ct/reconstruction/problems/IsotropicTV.h"
#include "ct/reconstruction/problems/L2Pow2.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "ct/reconstruction/decorators/autofocus/SharpnessSearch.h"
#include "ct/reconstruction/problems/OptimizationProblem.h"
#include "ct/reconstruction/solvers/Solver.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/ScopeGuard.h"
#include "host/gl/GlImageMetric.h"
#include "host/imagemath/Array.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/DataList.h"
#include "host/lib/DataLogger.h"
#include "host/lib/OptimizerNL.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/reg/SimilarityMeasure.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kGeometrySelfCalibrationCategory = "CT.GeometrySelfCalibration";
		constexpr int kParameters = 17;
		constexpr int kGeometrySelfCalibrationEmbeddedGridSize = 128;
		constexpr int kLocalNccMode = 3;
		constexpr int kPatchEdge = 9;
		// Pixel type, dimensions, channels and spacing must agree for a voxel-by-voxel comparison.
		constexpr int kGridComparison = 1 | 16 | 32 | 64;
		// Smallest eigenvalue of the normalised curvature below which searched parameters count as not
		// separable: for two parameters, a correlation above 0.95.
		constexpr double kSeparationLimit = 0.05;
		// Distances, in first steps, at which each searched parameter is sampled before the local search; the
		// first two alone when the evaluation cap leaves too little for all four.
		constexpr double kCoarseSteps[] = {-4.0, 4.0, -12.0, 12.0};
		// Relative drop of the reprojection residual at a neighbour of the result above which the result is
		// reported as off the geometry the projections agree with.
		constexpr double kFitMargin = 1e-4;
		// Rise of the local correlation of the reprojections at a neighbour of the result, in parts of what the
		// result's correlation lacks to 1, above which the result is reported as off as well. The residual and
		// the correlation weigh the pixels differently: on a coarse reconstruction one can be lowest at a
		// neighbour that the other ranks no better.
		constexpr double kCorrelationMargin = 2e-4;
		// Voxels coarser than this many pixels at the centre of rotation sample the reconstruction too sparsely
		// for the reprojection scores: its grid pattern moves them by more than a small geometry error does.
		constexpr double kCoarseGridRatio = 1.75;
		// Distance, in first steps, of the further probes of the reprojection residual on each searched axis.
		constexpr double kFitReach = 4.0;

		/// Evaluations of the check around the result for n searched parameters: the result, ±1 first step per
		/// parameter, two per pair, the further fit probes on each axis and the result again at the end.
		int checkEvaluations(int n) { return (n + 1) * (n + 2); }

		/// How an evaluation cap is shared within one run: the check around the result first (when it fits
		/// beside the start and one more trial), then the coarse sampling (all of it when two trials remain for
		/// the local search, else half of the rest), the local search what remains. Negative figures set no
		/// bound.
		struct Budget
		{
			int sampling = -1;
			int search = -1;
			bool check = true;
		};

		Budget shareEvaluations(int cap, int n)
		{
			if (cap <= 0)
				return {};
			Budget budget;
			budget.check = n >= 1 && cap >= checkEvaluations(n) + 2;
			const int rest = budget.check ? cap - checkEvaluations(n) : cap;
			const int full = 1 + 4 * n;
			budget.sampling = rest >= full + 2 ? full : std::max(1, rest / 2);
			budget.search = rest - budget.sampling;
			// The search's first trial is the point the sampling ended on: one trial more is no search.
			if (budget.search < 2)
			{
				budget.sampling = std::min(full, rest);
				budget.search = 0;
			}
			return budget;
		}

		bool hasFrames(const SharedImageSet& set) { return !set.empty(); }

		/// Where each mode's score can peak away from the geometry the projections were taken with, for the
		/// mode's description.
		std::string modeLimits()
		{
			std::ostringstream text;
			text << "The score the search optimises. Residual2D and LocalNCC2D compare reprojections with the projections; "
					"they peak away from the true geometry when the voxels are more than "
				 << kCoarseGridRatio
				 << " times the pixels at the centre of rotation (by about half a millimetre and one or two degrees of "
					"detector rotation or tilt); with few frames a finer grid does not always help, and a tilt or rotation "
					"of a couple of degrees can still be missed by a degree or more. Sharpness3D, IsotropicTotalVariation and, with a reference volume, "
					"LocalNCC3D and Residual3D can peak away from the true geometry on a dense shell around small "
					"features, such as a skull: streaks and rings score higher than the truth. The run warns about a "
					"coarse grid before the search, and after it where a neighbour of the result fits the projections "
					"better.";
			return text.str();
		}

		int selectedCount(const Optimizer& search)
		{
			int n = 0;
			for (int i = 0; i < kParameters; ++i)
				n += search.isSelected(i) ? 1 : 0;
			return n;
		}

		/// Frames holding NaN or infinite values and how many such values they hold in all. Integer images
		/// hold only finite values.
		struct NonFinite
		{
			std::vector<int> frames;
			size_t count = 0;
		};

		NonFinite nonFiniteValues(const SharedImageSet& set)
		{
			NonFinite found;
			for (int i = 0; i < set.size(); ++i)
				if (const long long inFrame = nonFiniteValueCount(*set.get(i)); inFrame > 0)
				{
					found.frames.push_back(i);
					found.count += size_t(inFrame);
				}
			return found;
		}

		/// "frames 0, 3, 7" (at most the first ten, then "…").
		std::string frameList(const std::vector<int>& frames)
		{
			std::ostringstream text;
			text << (frames.size() == 1 ? "frame " : "frames ");
			for (size_t k = 0; k < frames.size() && k < 10; ++k)
				text << (k ? ", " : "") << frames[k];
			if (frames.size() > 10)
				text << ", ...";
			return text.str();
		}
	}

	GeometrySelfCalibration::GeometrySelfCalibration(SharedImageSet& projections, SharedImageSet* volume)
		: AlgorithmReconstructionDecorator<OptimizingAlgorithm>(projections)
		, m_volume(volume)
		, m_similarity(std::make_unique<SimilarityMeasureWrapper>(nullptr, nullptr, kLocalNccMode))
	{
		if (const ConeBeamMetadata* metadata = projections.components().get<ConeBeamMetadata>())
			m_initialGeometry = metadata->geometry();

		if (ReconstructionAlgorithm* reconstruction = getReconAlgorithm(); reconstruction && m_volume && m_volume->get(0))
		{
			ImageDescriptor grid = reconstruction->volumeDescriptor();
			const ImageDescriptor& reference = m_volume->get(0)->descriptor();
			grid.setDimensions(reference.dimensions(), false);
			grid.setSpacing(reference.spacing, true);
			reconstruction->setVolumeDescriptor(ImageDescriptorWorld(grid, Eigen::Matrix4d::Identity()), true);
		}
		else
		{
			// Same extent, fewer voxels: every evaluation is a whole reconstruction.
			useCoarseGrid(kGeometrySelfCalibrationEmbeddedGridSize);
		}

		p_mode.setParamType(8);
		p_mode.setAttribute("values", m_volume ? "Residual2D, Sharpness3D, IsotropicTotalVariation, LocalNCC2D, LocalNCC3D, Residual3D"
											   : "Residual2D, Sharpness3D, IsotropicTotalVariation, LocalNCC2D");
		p_mode.setAttribute("description", modeLimits());
		setOptimizer(createDefaultOptimizer());
		modeChanged();
		p_mode.signalValueChanged.connect(this, [this] { modeChanged(); });

		if (ReconstructionAlgorithm* reconstruction = getReconAlgorithm(); reconstruction && reconstruction->solver())
			reconstruction->solver()->forcePositivity = true;

		registerAction("resetGeometry", "Reset geometry", [this] {
			resetGeometry();
			return Success;
		});
	}

	GeometrySelfCalibration::~GeometrySelfCalibration()
	{
		disconnectAll();
	}

	bool GeometrySelfCalibration::createCompatible(const DataList& data, Algorithm** output)
	{
		if (data.size() < 1 || data.size() > 2)
			return false;
		SharedImageSet* projections = data.getImage(Data::ImageSet, Data::XRay);
		if (!projections || !Utils::isConeBeamData(*projections))
			return false;
		SharedImageSet* volume = data.getImage(Data::Volume, Data::CT);
		if (data.size() == 2 && !volume)
			return false;
		if (output)
			*output = new GeometrySelfCalibration(*projections, volume);
		return true;
	}

	bool GeometrySelfCalibration::minimizes(Mode mode)
	{
		// The total variation is maximised like sharpness: a small error smears every edge, which lowers the
		// summed gradient length. It peaks at the right geometry only while that wins over the streaks: for
		// features larger than the error, enough frames and negative values clipped; a larger error splits
		// small features into rings and streaks that score higher than the truth.
		return mode == Mode::Residual2D || mode == Mode::Residual3D;
	}

	void GeometrySelfCalibration::modeChanged()
	{
		if (p_mode.value() != Mode::Sharpness3D)
			return;
		m_metric = SharpnessSearch::makeMetric(SharpnessSearch::settingsOf(*this));
	}

	void GeometrySelfCalibration::applySharpnessSettings()
	{
		SharpnessSearch::apply(m_metric.get(), SharpnessSearch::settingsOf(*this));
	}

	std::shared_ptr<Optimizer> GeometrySelfCalibration::createDefaultOptimizer() const
	{
		LOG_INFO(kGeometrySelfCalibrationCategory, "Initialize default optimizer");
		std::vector<std::string> names;
		for (int i = 0; i < kParameters; ++i)
			names.emplace_back(ConeBeamGeometry::parName(i));
		// The direction follows the mode when a run starts.
		auto optimizer = SharpnessSearch::makeOptimizer(kParameters, 1.0, 0, names);

		std::vector<bool> selection(kParameters, false);
		for (int i : {int(ConeBeamGeometry::DetOffsetX), int(ConeBeamGeometry::DetRotation), int(ConeBeamGeometry::DetShearX),
				 int(ConeBeamGeometry::AngleRange), int(ConeBeamGeometry::AngleTilt)})
			selection[size_t(i)] = true;
		optimizer->setSelection(selection);
		// Angles in degrees react much more strongly than offsets in millimetres.
		optimizer->setScale(ConeBeamGeometry::AngleRange, 0.1);
		optimizer->setScale(ConeBeamGeometry::AngleTilt, 0.1);
		return optimizer;
	}

	double GeometrySelfCalibration::failedCost() const
	{
		const bool minimizing = optimizer() ? optimizer()->minimize() : minimizes(p_mode.value());
		return minimizing ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
	}

	void GeometrySelfCalibration::compute()
	{
		if (!hasFrames(m_projections) || !getReconAlgorithm())
		{
			LOG_ERROR(kGeometrySelfCalibrationCategory, "Invalid cone-beam data configuration");
			setStatus(Running);
			return;
		}
		setStatus(Running);
		if (!m_projections.components().get<ConeBeamMetadata>())
		{
			LOG_ERROR(kGeometrySelfCalibrationCategory, "The projections carry no cone-beam geometry to calibrate");
			return;
		}
		const Mode mode = p_mode.value();
		if ((mode == Mode::LocalNCC3D || mode == Mode::Residual3D) && (!m_volume || !m_volume->get(0)))
		{
			LOG_ERROR(kGeometrySelfCalibrationCategory, "The chosen metric needs a reference volume");
			return;
		}
		if (!optimizer())
			setOptimizer(createDefaultOptimizer());
		Optimizer& search = *optimizer();
		if (search.dimension() != kParameters)
		{
			LOG_ERROR(kGeometrySelfCalibrationCategory, "The optimizer must have 17 parameters, not " << search.dimension());
			return;
		}
		// Non-finite data makes every score meaningless and can make a broken search look successful.
		if (!allFinite(m_projections, "projections") || (m_volume && !allFinite(*m_volume, "reference volume")))
			return;
		warnIfGridIsCoarse();
		// The sharpness settings in force now, whenever they were changed.
		if (mode == Mode::Sharpness3D && !m_metric)
			modeChanged();
		applySharpnessSettings();

		search.setCostFunction(this);
		search.setProgress(progress());
		search.setProgressText("Computing geometry self-calibration...");
		search.setMinimize(minimizes(mode));

		ConeBeamGeometry& geometry = ConeBeamMetadata::get(m_projections).geometry();
		std::vector<double> x(size_t(kParameters), 0.0);
		for (int i = 0; i < kParameters; ++i)
			x[size_t(i)] = geometry.m_pars[size_t(i)];
		const std::vector<double> start = x;
		m_successfulEvaluations = 0;
		// Evaluations of the search leave the status at 1 until the search is over.
		m_searching = true;
		ScopeGuard searching([this] { m_searching = false; });
		// The user's cap bounds every reconstruction of the run, the sampling's and the check's included.
		const int cap = search.maxEvaluations();
		const int searched = selectedCount(search);
		const Budget budget = shareEvaluations(cap, searched);
		double best = coarseSample(x, budget.sampling);
		if (budget.search != 0 && !(progress() && progress()->wasCanceled()))
		{
			ScopeGuard restoreCap([&search, cap] { search.setMaxEvaluations(cap); });
			search.setMaxEvaluations(std::max(budget.search, 0));
			// The search's best includes its start, the sampling's best point.
			best = search.execute(x.data());
		}

		// A cancelled run hands nothing over: a sampling or search cut short is not checked, and its best point
		// left on the scan would pass for a calibrated geometry. The scan keeps exactly the geometry it had.
		const auto endCancelled = [&] {
			for (int i = 0; i < kParameters; ++i)
				geometry.m_pars[size_t(i)] = start[size_t(i)];
			LOG_INFO(kGeometrySelfCalibrationCategory, "Geometry self-calibration cancelled; the geometry is unchanged");
			setStatus(Cancelled);
		};
		if (progress() && progress()->wasCanceled())
			return endCancelled();
		if (m_successfulEvaluations == 0 || !std::isfinite(best))
		{
			// Nothing was learnt: the scan keeps exactly the geometry it had.
			for (int i = 0; i < kParameters; ++i)
				geometry.m_pars[size_t(i)] = start[size_t(i)];
			LOG_ERROR(kGeometrySelfCalibrationCategory, "No evaluation of the geometry search succeeded; the geometry is unchanged");
			setStatus(Running);
			return;
		}
		if (!budget.check)
			LOG_WARN(kGeometrySelfCalibrationCategory, "The evaluation cap of " << cap << " leaves no room to check the result ("
																 << checkEvaluations(searched) << " evaluations): it is not checked and may be "
																 << "off the true geometry without a further warning");
		else
			reportInseparableParameters(x, best);
		if (progress() && progress()->wasCanceled())
			return endCancelled();
		// The last trial is not the best one: the geometry keeps the best point.
		for (int i = 0; i < kParameters; ++i)
			geometry.m_pars[size_t(i)] = x[size_t(i)];
		setStatus(Success);
	}

	double GeometrySelfCalibration::evaluate(int, const double* x, double*)
	{
		ReconstructionAlgorithm* reconstruction = getReconAlgorithm();
		if (!hasFrames(m_projections) || !reconstruction || !m_projections.components().get<ConeBeamMetadata>())
			return failedCost();
		// After a Cancel no reconstruction starts: each one checks every frame before its solver looks at the
		// Cancel, which on a long scan takes as long as a probe of the check.
		if (progress() && progress()->wasCanceled())
			return failedCost();
		setStatus(Running);
		ConeBeamGeometry& geometry = ConeBeamMetadata::get(m_projections).geometry();
		for (int i = 0; i < kParameters; ++i)
			geometry.m_pars[size_t(i)] = x[i];

		reconstruction->compute();
		SharedImageSet* volume = reconstruction->reconstruction();
		if (reconstruction->status() != Success || !volume || volume->empty())
		{
			LOG_INFO(kGeometrySelfCalibrationCategory, "Failed to compute CT reconstruction");
			return failedCost();
		}

		double score = std::numeric_limits<double>::quiet_NaN();
		bool ok = true;
		switch (p_mode.value())
		{
			case Mode::Residual2D:
				score = scoreResidual2D(*volume);
				break;
			case Mode::Sharpness3D:
			{
				const GlImage* image = volume->gl(-1);
				if (m_metric && image)
					score = m_metric->compute(*image);
				break;
			}
			case Mode::IsotropicTotalVariation:
				score = double(IsotropicTV(*volume).eval(*volume));
				break;
			case Mode::LocalNCC2D:
				score = scoreLocalNCC2D(*volume, ok);
				break;
			case Mode::LocalNCC3D:
				score = scoreLocalNCC3D(*volume, ok);
				break;
			case Mode::Residual3D:
				score = scoreResidual3D(*volume, ok);
				break;
		}
		if (!ok || !std::isfinite(score))
			return failedCost();
		if (m_checkingFit)
		{
			m_lastFit = p_mode.value() == Mode::Residual2D ? score : scoreResidual2D(*volume);
			bool correlated = true;
			m_lastCorrelation = p_mode.value() == Mode::LocalNCC2D ? score : scoreLocalNCC2D(*volume, correlated);
			if (!correlated)
				m_lastCorrelation = std::numeric_limits<double>::quiet_NaN();
		}
		++m_successfulEvaluations;
		// A score asked for outside a search is a finished computation of its own.
		if (!m_searching)
			setStatus(Success);
		return score;
	}

	double GeometrySelfCalibration::coarseSample(std::vector<double>& x, int limit)
	{
		const Optimizer& search = *optimizer();
		const auto* nl = dynamic_cast<const OptimizerNL*>(&search);
		const double step = nl && nl->initialStep() > 0.0 ? nl->initialStep() : 1.0;
		// The local search only sees the score within a few first steps of where it starts, and on a scan whose
		// error is many steps wide it stops on whatever bump it meets first. One parameter after the other is
		// sampled a few and many steps either side, and the search starts from the best point seen.
		const double sign = search.minimize() ? 1.0 : -1.0;
		double bestCost = sign * evaluate(kParameters, x.data(), nullptr);
		const int searched = selectedCount(search);
		// Under a tight cap the near steps only, as long as the cap lasts.
		const bool bounded = limit >= 0;
		const size_t steps = !bounded || limit >= 1 + 4 * searched ? std::size(kCoarseSteps) : 2;
		int used = 1;
		for (int i = 0; i < kParameters; ++i)
		{
			if (!search.isSelected(i))
				continue;
			const double centre = x[size_t(i)], delta = step * (nl ? nl->scale(i) : 1.0);
			double bestValue = centre;
			for (size_t s = 0; s < steps && (!bounded || used < limit); ++s, ++used)
			{
				const double k = kCoarseSteps[s];
				if (progress() && progress()->wasCanceled())
				{
					x[size_t(i)] = bestValue;
					return sign * bestCost;
				}
				x[size_t(i)] = centre + k * delta;
				const double cost = sign * evaluate(kParameters, x.data(), nullptr);
				if (cost < bestCost)
				{
					bestCost = cost;
					bestValue = x[size_t(i)];
				}
			}
			x[size_t(i)] = bestValue;
		}
		return sign * bestCost;
	}

	struct GeometrySelfCalibration::SearchedAxes
	{
		/// The indices of the searched parameters, and the first step of each.
		std::vector<int> free;
		std::vector<double> steps;
		int count() const { return int(free.size()); }
	};

	struct GeometrySelfCalibration::ResultProbes
	{
		/// Second differences of the cost in the search's sense, in units of each parameter's first step.
		Eigen::MatrixXd curvature;
		/// The best point of all evaluations, the search's and the probes'.
		std::vector<double> result;
		/// The reprojection residual at the result and the lowest one of a probe, with where it was.
		double centreFit = 0.0, bestFit = 0.0;
		std::vector<double> bestFitAt;
		/// Likewise the local correlation of the reprojections, the highest one of a probe.
		double centreCorrelation = 0.0, bestCorrelation = 0.0;
		std::vector<double> bestCorrelationAt;
	};

	void GeometrySelfCalibration::reportInseparableParameters(std::vector<double>& best, double bestScore)
	{
		const SearchedAxes axes = searchedAxes();
		if (axes.count() < 1)
			return;
		const std::vector<double> probed = best;
		ResultProbes probes;
		if (!probeAroundResult(axes, best, bestScore, probes))
			return;
		// The embedded reconstruction ends on the result, as after any search.
		best = probes.result;
		evaluate(kParameters, best.data(), nullptr);
		warnIfANeighbourAgreesBetter(axes, probed, probes);
		// One parameter trades against no other.
		if (axes.count() < 2 || !probes.curvature.allFinite())
			return;
		warnAboutParametersTheScoreCannotSeparate(axes, probes.curvature);
	}

	GeometrySelfCalibration::SearchedAxes GeometrySelfCalibration::searchedAxes() const
	{
		const Optimizer& search = *optimizer();
		const auto* nl = dynamic_cast<const OptimizerNL*>(&search);
		SearchedAxes axes;
		for (int i = 0; i < kParameters; ++i)
			if (search.isSelected(i))
			{
				axes.free.push_back(i);
				axes.steps.push_back((nl && nl->initialStep() > 0.0 ? nl->initialStep() : 1.0) * (nl ? nl->scale(i) : 1.0));
			}
		return axes;
	}

	bool GeometrySelfCalibration::probeAroundResult(const SearchedAxes& axes, const std::vector<double>& best, double bestScore,
													ResultProbes& probes)
	{
		const int n = axes.count();
		// Second differences of the cost in the search's sense, in units of each parameter's first step, so
		// that the curvatures of millimetres and degrees compare.
		const double sign = optimizer()->minimize() ? 1.0 : -1.0;
		const double centre = sign * bestScore;
		// A probe that beats the search's best point becomes the result: the geometry keeps the best
		// parameters of all evaluations.
		probes.result = best;
		double resultCost = centre;
		// Whatever the mode, every probe also measures how well its reconstruction reprojects onto the
		// projections. A measure can peak away from the geometry the projections were taken with (streaks and
		// rings can score higher than the truth), and a search can stop short of its optimum; either way some
		// neighbour of the result then fits the projections better than the result does.
		m_checkingFit = true;
		ScopeGuard checking([this] { m_checkingFit = false; });
		m_lastFit = m_lastCorrelation = std::numeric_limits<double>::quiet_NaN();
		evaluate(kParameters, best.data(), nullptr);
		probes.centreFit = probes.bestFit = m_lastFit;
		probes.centreCorrelation = probes.bestCorrelation = m_lastCorrelation;
		probes.bestFitAt = probes.bestCorrelationAt = best;
		auto cost = [&](int i, double di, int j, double dj) {
			std::vector<double> x = best;
			if (i >= 0)
				x[size_t(axes.free[size_t(i)])] += di * axes.steps[size_t(i)];
			if (j >= 0)
				x[size_t(axes.free[size_t(j)])] += dj * axes.steps[size_t(j)];
			m_lastFit = m_lastCorrelation = std::numeric_limits<double>::quiet_NaN();
			const double value = sign * evaluate(kParameters, x.data(), nullptr);
			if (value < resultCost)
			{
				resultCost = value;
				probes.result = x;
			}
			if (std::isfinite(m_lastFit) && !(m_lastFit >= probes.bestFit))
			{
				probes.bestFit = m_lastFit;
				probes.bestFitAt = x;
			}
			if (std::isfinite(m_lastCorrelation) && !(m_lastCorrelation <= probes.bestCorrelation))
			{
				probes.bestCorrelation = m_lastCorrelation;
				probes.bestCorrelationAt = x;
			}
			return value;
		};
		Eigen::VectorXd plus(n), minus(n);
		for (int i = 0; i < n; ++i)
		{
			plus[i] = cost(i, 1.0, -1, 0.0);
			minus[i] = cost(i, -1.0, -1, 0.0);
		}
		Eigen::MatrixXd& H = probes.curvature;
		H.resize(n, n);
		for (int i = 0; i < n; ++i)
		{
			H(i, i) = plus[i] - 2.0 * centre + minus[i];
			for (int j = i + 1; j < n; ++j)
			{
				if (progress() && progress()->wasCanceled())
					return false;
				const double both = cost(i, 1.0, j, 1.0), neither = cost(i, -1.0, j, -1.0);
				H(i, j) = H(j, i) = 0.5 * (both - plus[i] - plus[j] + 2.0 * centre - minus[i] - minus[j] + neither);
			}
		}
		// One first step hardly moves an angle: the fit is probed further out on each axis as well.
		for (int i = 0; i < n; ++i)
			for (double d : {-kFitReach, kFitReach})
			{
				if (progress() && progress()->wasCanceled())
					return false;
				cost(i, d, -1, 0.0);
			}
		return true;
	}

	void GeometrySelfCalibration::warnIfANeighbourAgreesBetter(const SearchedAxes& axes, const std::vector<double>& probed,
															   const ResultProbes& probes)
	{
		// "\"name\" +d, ...": how far a probe lies from the result, parameter by parameter.
		const auto movesTo = [&](const std::vector<double>& at) {
			std::ostringstream moves;
			for (int i = 0; i < axes.count(); ++i)
				if (const double d = at[size_t(axes.free[size_t(i)])] - probed[size_t(axes.free[size_t(i)])]; d != 0.0)
					moves << (moves.tellp() > 0 ? ", " : "") << '"' << ConeBeamGeometry::parName(axes.free[size_t(i)]) << "\" "
						  << (d > 0 ? "+" : "") << d;
			return moves.str();
		};
		const double centreFit = probes.centreFit, bestFit = probes.bestFit;
		if (std::isfinite(centreFit) && std::isfinite(bestFit) && bestFit < centreFit * (1.0 - kFitMargin))
			LOG_WARN(kGeometrySelfCalibrationCategory,
				"The result is not where the reconstruction fits the projections best: its reprojection residual is "
					<< centreFit << ", and " << bestFit << " (" << 100.0 * (1.0 - bestFit / centreFit) << "% lower) at " << movesTo(probes.bestFitAt)
					<< " from it; the search ended off the geometry the projections agree with, so the result is not reliable");
		const double centreCorrelation = probes.centreCorrelation, bestCorrelation = probes.bestCorrelation;
		if (std::isfinite(centreCorrelation) && std::isfinite(bestCorrelation) && bestCorrelation > centreCorrelation + kCorrelationMargin * (1.0 - centreCorrelation))
			LOG_WARN(kGeometrySelfCalibrationCategory,
				"The result is not where the reprojections of the reconstruction agree best with the projections: their local "
				"correlation is " << centreCorrelation << ", and " << bestCorrelation << " at " << movesTo(probes.bestCorrelationAt)
					<< " from it; the search ended off the geometry the projections agree with, so the result is not reliable");
	}

	void GeometrySelfCalibration::warnAboutParametersTheScoreCannotSeparate(const SearchedAxes& axes, const Eigen::MatrixXd& H)
	{
		const int n = axes.count();
		const std::vector<int>& free = axes.free;
		// A parameter the score does not curve on is not determined at all; among the others, the weakest
		// direction of the curvature normalised to a unit diagonal shows the ones that trade against each
		// other (for two parameters its eigenvalue is 1 − |correlation|).
		std::vector<std::string> flat, traded;
		std::vector<int> curved;
		for (int i = 0; i < n; ++i)
		{
			if (H(i, i) > 0.0)
				curved.push_back(i);
			else
				flat.push_back(ConeBeamGeometry::parName(free[size_t(i)]));
		}
		if (curved.size() >= 2)
		{
			const int m = int(curved.size());
			Eigen::MatrixXd normalised(m, m);
			for (int a = 0; a < m; ++a)
				for (int b = 0; b < m; ++b)
					normalised(a, b) = H(curved[size_t(a)], curved[size_t(b)]) /
									   std::sqrt(H(curved[size_t(a)], curved[size_t(a)]) * H(curved[size_t(b)], curved[size_t(b)]));
			const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(normalised);
			if (eigen.info() == Eigen::Success && eigen.eigenvalues()[0] < kSeparationLimit)
			{
				const Eigen::VectorXd weakest = eigen.eigenvectors().col(0);
				const double largest = weakest.cwiseAbs().maxCoeff();
				for (int a = 0; a < m; ++a)
					if (std::abs(weakest[a]) >= 0.25 * largest)
						traded.push_back(ConeBeamGeometry::parName(free[size_t(curved[size_t(a)])]));
			}
		}
		auto quoted = [](const std::vector<std::string>& names) {
			std::ostringstream text;
			for (size_t k = 0; k < names.size(); ++k)
				text << (k ? ", " : "") << '"' << names[k] << '"';
			return text.str();
		};
		if (!traded.empty())
			LOG_WARN(kGeometrySelfCalibrationCategory, "The score cannot separate the parameters " << quoted(traded)
																			<< ": they trade against each other, so their results are not "
																			   "reliable; search fewer of them");
		if (!flat.empty())
			LOG_WARN(kGeometrySelfCalibrationCategory, "The score does not determine the parameters "
									<< quoted(flat) << ": it does not rise on both sides of the result, so their results are not reliable");
	}

	void GeometrySelfCalibration::warnIfGridIsCoarse()
	{
		const ReconstructionAlgorithm* reconstruction = getReconAlgorithm();
		const SharedImage* frame = m_projections.get(0);
		if (!reconstruction || !frame)
			return;
		const ConeBeamGeometry& geometry = ConeBeamMetadata::get(m_projections).geometry();
		const double sdd = geometry.m_pars[ConeBeamGeometry::SourceDetDistance], spd = geometry.m_pars[ConeBeamGeometry::SourcePatDistance];
		const Eigen::Vector3d& spacing = frame->descriptor().spacing;
		const double pixel = std::min(spacing.x(), spacing.y()) * spd / sdd;
		const double voxel = reconstruction->volumeDescriptor().spacing.maxCoeff();
		if (!(sdd > 0.0 && spd > 0.0 && pixel > 0.0) || !(voxel > kCoarseGridRatio * pixel))
			return;
		LOG_WARN(kGeometrySelfCalibrationCategory, "The reconstruction's voxels (" << voxel << " mm) are " << voxel / pixel
													 << " times the projections' pixels at the centre of rotation (" << pixel
													 << " mm): the scores follow the grid's pattern and can peak away from "
														"the true geometry, by a degree or more in a rotation or tilt; a finer "
														"grid makes the result more reliable");
	}

	bool GeometrySelfCalibration::allFinite(const SharedImageSet& set, const char* what)
	{
		const NonFinite found = nonFiniteValues(set);
		if (found.count == 0)
			return true;
		LOG_ERROR(kGeometrySelfCalibrationCategory, "Non-finite values in the " << what << ": " << found.count << " NaN or infinite values in "
														 << frameList(found.frames) << "; the geometry is unchanged");
		setStatus(Running);
		return false;
	}

	double GeometrySelfCalibration::scoreResidual2D(SharedImageSet& volume)
	{
		L2Pow2 residual(std::make_unique<GlCBCTProjector>(volume, m_projections), &m_projections);
		return double(residual.eval(volume));
	}

	double GeometrySelfCalibration::scoreLocalNCC2D(SharedImageSet& volume, bool& ok)
	{
		ReconstructionAlgorithm* reconstruction = getReconAlgorithm();
		OptimizationProblem* problem = reconstruction->problem();
		const LinearResidual* residual = problem && problem->hasDataTerm() ? problem->dataTerm().residual() : nullptr;
		const LinearOperator* A = residual ? residual->A() : nullptr;
		const SharedImageSet* measured = residual ? residual->b() : nullptr;
		if (!A || !measured)
		{
			LOG_ERROR(kGeometrySelfCalibrationCategory, "Failed to compute forward projections");
			ok = false;
			return 0.0;
		}
		std::unique_ptr<SharedImageSet> simulated = detail::cloneContainer(*measured, PixelType::Float, 1);
		// The volume as an image expression: nearest filtering, clamped, zero border.
		const std::unique_ptr<ImageMath::ExprBase> input = ImageMath::Array<SharedImageSet, void, 0>(&volume, false).uniquePolyWrapper();
		if (A->apply(*input, volume, *simulated, nullptr) != CT::Status::Success)
		{
			LOG_ERROR(kGeometrySelfCalibrationCategory, "Failed to compute forward projections");
			ok = false;
			return 0.0;
		}
		m_similarity->setPatchSize(kPatchEdge, 1, 0);
		if (simulated->selection().isNone())
			simulated->setSelection(Selection::fromAll(simulated->size()));

		double sum = 0.0;
		int count = 0;
		const Selection frames = simulated->selection();
		for (int i : frames.selectedIndices())
		{
			m_similarity->setImage1(nullptr);
			m_similarity->setImage2(nullptr);
			if (!m_similarity->setImage1(simulated->get(i)))
			{
				LOG_ERROR(kGeometrySelfCalibrationCategory, "Unable to set image 1 in similarity measure");
				continue;
			}
			if (!m_similarity->setImage2(measured->get(i)))
			{
				LOG_ERROR(kGeometrySelfCalibrationCategory, "Unable to set image 2 in similarity measure");
				continue;
			}
			sum += m_similarity->compute();
			++count;
		}
		// The measure keeps no pointer into the set about to go.
		m_similarity->setImage1(nullptr);
		m_similarity->setImage2(nullptr);
		// The check around a result of another mode correlates as well: only the mode's own evaluations log.
		if (p_debugMode && p_mode.value() == Mode::LocalNCC2D)
			DataLogger::addImage(simulated.get(), "DRR");
		if (count == 0)
		{
			ok = false;
			return 0.0;
		}
		return sum / count;
	}

	double GeometrySelfCalibration::scoreLocalNCC3D(SharedImageSet& volume, bool& ok)
	{
		SharedImage* reference = m_volume ? m_volume->get(0) : nullptr;
		if (!reference || !volume.get(0) || !reference->descriptor().isApprox(volume.get(0)->descriptor(), kGridComparison))
		{
			LOG_WARN(kGeometrySelfCalibrationCategory, "Volumes not compatible");
			ok = false;
			return 0.0;
		}
		m_similarity->setPatchSize(kPatchEdge, 1, 0);
		m_similarity->setImage1(nullptr);
		m_similarity->setImage2(nullptr);
		if (!m_similarity->setImage1(volume.get(0)))
		{
			LOG_ERROR(kGeometrySelfCalibrationCategory, "Unable to set image 1 in SimilarityMeasure");
			ok = false;
			return 0.0;
		}
		if (!m_similarity->setImage2(reference))
		{
			LOG_ERROR(kGeometrySelfCalibrationCategory, "Unable to set image 2 in SimilarityMeasure");
			m_similarity->setImage1(nullptr);
			ok = false;
			return 0.0;
		}
		m_similarity->enableMasks(false, false);
		bool computed = false;
		const double score = m_similarity->compute(&computed);
		ok = computed;
		return score;
	}

	double GeometrySelfCalibration::scoreResidual3D(SharedImageSet& volume, bool& ok)
	{
		SharedImage* reference = m_volume ? m_volume->get(0) : nullptr;
		if (!reference || !volume.get(0) || !reference->descriptor().isApprox(volume.get(0)->descriptor(), kGridComparison))
		{
			LOG_WARN(kGeometrySelfCalibrationCategory, "Volumes are not compatible");
			ok = false;
			return 0.0;
		}
		L2Pow2 difference(nullptr, m_volume);
		return double(difference.eval(volume));
	}

	void GeometrySelfCalibration::resetGeometry()
	{
		if (!hasFrames(m_projections))
		{
			LOG_ERROR(kGeometrySelfCalibrationCategory, "Invalid cone-beam data configuration");
			return;
		}
		if (m_projections.components().get<ConeBeamMetadata>())
			ConeBeamMetadata::get(m_projections).geometry() = m_initialGeometry;
	}

	void GeometrySelfCalibration::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// Sharpness bounds that are not finite numbers are refused: each keeps its old value.
		const double minimum = p_sharpnessMinIntensity.value(), maximum = p_sharpnessMaxIntensity.value(), border = p_sharpnessBorder.value();
		AlgorithmReconstructionDecorator<OptimizingAlgorithm>::configure(properties);
		for (auto [parameter, old] : {std::pair{&p_sharpnessMinIntensity, minimum}, std::pair{&p_sharpnessMaxIntensity, maximum},
				 std::pair{&p_sharpnessBorder, border}})
			if (!std::isfinite(parameter->value()))
			{
				LOG_ERROR(kGeometrySelfCalibrationCategory, "\"" << parameter->name() << "\" must be a finite number; it stays " << old << ".");
				*parameter = old;
			}
		// The direction of the mode just read; compute decides it again.
		if (optimizer())
			optimizer()->setMinimize(minimizes(p_mode.value()));
	}

	void GeometrySelfCalibration::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		AlgorithmReconstructionDecorator<OptimizingAlgorithm>::configuration(properties);
		const bool thresholds = p_enableThresholds.value();
		properties->setParamAttributes(p_sharpnessMinIntensity.name(), SharpnessSearch::hiddenAttribute(!thresholds));
		properties->setParamAttributes(p_sharpnessMaxIntensity.name(), SharpnessSearch::hiddenAttribute(!thresholds));
	}

	OwningDataList GeometrySelfCalibration::takeOutput()
	{
		return OwningDataList();
	}
}
