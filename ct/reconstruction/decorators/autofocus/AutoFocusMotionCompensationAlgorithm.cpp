/*
 * Searches for the rigid motion of a scan by trial reconstruction. `compute` checks the
 * preconditions, fits the motion model to the matrices in the geometry and hands this object to
 * the optimizer as its cost function. The optimizer then calls `evaluate` for every trial, which
 * turns parameters into matrices, writes them into the projections' geometry, reconstructs and
 * returns a score. The geometry is therefore shared working state: it changes during the search,
 * and `compute` must finish by writing the best motion or restoring the old one. Settings are read
 * at the start of a run, so the model, parameter count and selection are set up again each time.
 */
#include "ct/reconstruction/decorators/autofocus/AutoFocusMotionCompensationAlgorithm.h"
#include "ct/reconstruction/decorators/autofocus/SharpnessSearch.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/reconstruction/problems/IsotropicTV.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/gl/GlImageMetric.h"
#include "host/lib/DataList.h"
#include "host/lib/MotionModel.h"
#include "host/lib/OptimizerNL.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <cmath>
#include <limits>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kAutoFocusMotionCompensationAlgorithmCategory = "CT.AutoFocusMotionCompensation";
		constexpr int kAutoFocusMotionCompensationAlgorithmEmbeddedGridSize = 128;
	}

	// The order matters: the motion model must exist before the default optimizer is made, because
	// its dimension is read from the model. The virtual call to `createDefaultOptimizer` resolves
	// to this class's own override here, since a constructor does not dispatch to more derived
	// classes.
	AutoFocusMotionCompensationAlgorithm::AutoFocusMotionCompensationAlgorithm(SharedImageSet& projections)
		: AlgorithmReconstructionDecorator<OptimizingAlgorithm>(projections)
	{
		// Same extent, fewer voxels: every evaluation is a whole reconstruction.
		useCoarseGrid(kAutoFocusMotionCompensationAlgorithmEmbeddedGridSize);
		p_mode.setParamType(8);
		// The names follow the enumerators' numbers, 0 then 1. A new mode needs its name at the
		// matching place.
		p_mode.setAttribute("values", "Sharpness3D, IsotropicTotalVariation");
		p_motionMode.setParamType(8);
		p_motionMode.setAttribute("values", "Rigid-iso, Rigid-SourceDetector");
		p_numControlPoints.setAttribute("min", "1");
		// The trajectory penalty's weight: below 0 it would reward a rough trajectory.
		p_regWeight.setAttribute("min", "0");
		m_motionModel = std::make_unique<MotionModel>(projections.size());
		setOptimizer(createDefaultOptimizer());
		rebuildMetric();
		// The handler captures `this`, so the connection must not outlive the object; the
		// destructor cuts it.
		p_mode.signalValueChanged.connect(this, [this] { rebuildMetric(); });
	}

	AutoFocusMotionCompensationAlgorithm::~AutoFocusMotionCompensationAlgorithm()
	{
		disconnectAll();
	}

	// With a null `output` this is only a test and creates nothing. Otherwise the new algorithm is
	// handed out as a raw pointer that nothing here keeps or deletes.
	bool AutoFocusMotionCompensationAlgorithm::createCompatible(const DataList& data, Algorithm** output)
	{
		if (data.size() != 1)
			return false;
		SharedImageSet* set = data.getImage(Data::ImageSet, Data::XRay);
		if (!set || !Utils::isConeBeamData(*set))
			return false;
		if (output)
			*output = new AutoFocusMotionCompensationAlgorithm(*set);
		return true;
	}

	void AutoFocusMotionCompensationAlgorithm::rebuildMetric()
	{
		// Total variation needs no metric object. One that already exists is kept, and switching
		// back to sharpness replaces it with a new one that has the current settings.
		if (p_mode.value() != Mode::Sharpness3D)
			return;
		m_metric = SharpnessSearch::makeMetric(SharpnessSearch::settingsOf(*this));
	}

	void AutoFocusMotionCompensationAlgorithm::applyThresholds()
	{
		SharpnessSearch::apply(m_metric.get(), SharpnessSearch::settingsOf(*this));
	}

	std::shared_ptr<Optimizer> AutoFocusMotionCompensationAlgorithm::createDefaultOptimizer() const
	{
		// The dimension is 0 while there is no model. It may also be outdated later, as the
		// control-point settings reach the model only in `setUpMotionModel`; `compute` corrects it
		// before searching.
		LOG_INFO(kAutoFocusMotionCompensationAlgorithmCategory, "Create default optimizer");
		// The cost rises with image quality: the search maximises.
		return SharpnessSearch::makeOptimizer(m_motionModel ? m_motionModel->numberOfParameters() : 0, 0.5, 1);
	}

	void AutoFocusMotionCompensationAlgorithm::setUpMotionModel()
	{
		const int frames = m_projections.size();
		ConeBeamFramePars& pars = ConeBeamMetadata::get(m_projections).geometry().m_framePars;
		std::vector<Eigen::Matrix4d> matrices(size_t(frames), Eigen::Matrix4d::Identity());
		// This choice must match the one in `writeMatrices`. Otherwise the model would be fitted
		// to one kind of motion and its result stored as the other.
		for (int i = 0; i < frames; ++i)
			matrices[size_t(i)] = p_motionMode.value() == MotionMode::RigidIso ? pars.isoMat(i) : pars.detMatrix(i);

		MotionModel& model = *m_motionModel;
		model.setPoseParameterSelection(p_poseParameterSelection.value());
		model.p_numControlPoints = p_numControlPoints.value();
		model.fit(matrices, p_optimizeControlPointPosition);
		model.p_fixFirstControlPoint = false;
		model.p_useLastControlPoint = p_useLastControlPoint.value();
		// One setting drives both flags: a last control point that is used is also searched, and
		// one that is not used is not.
		model.p_optimizeLastControlPoint = p_useLastControlPoint.value();
		model.p_blockMode = p_blockMode.value();
		model.p_optimizeControlPointPosition = p_optimizeControlPointPosition.value();
	}

	void AutoFocusMotionCompensationAlgorithm::compute()
	{
		setStatus(Running);
		ReconstructionAlgorithm* reconstruction = getReconAlgorithm();
		if (!reconstruction || !reconstruction->solver())
		{
			LOG_ERROR(kAutoFocusMotionCompensationAlgorithmCategory, "Motion compensation needs an embedded reconstruction with a solver.");
			return;
		}
		// Looks the metadata up by pointer first, so that a set without any is refused here; the
		// later steps take it by reference and rely on this check.
		const ConeBeamMetadata* metadata = m_projections.components().get<ConeBeamMetadata>();
		if (!metadata || !metadata->usingLegacyGeometry())
		{
			// The motion is written into the legacy geometry, which only counts in legacy mode. The switch to
			// the modern geometry has no way back on the set, so the message says where to get one.
			if (metadata)
				LOG_ERROR(kAutoFocusMotionCompensationAlgorithmCategory, "Motion compensation needs projections in legacy-geometry mode, and these "
																		 "were switched to the modern geometry, which cannot be undone: open the "
																		 "projections again from their file and run it on those.");
			else
				LOG_ERROR(kAutoFocusMotionCompensationAlgorithmCategory, "Motion compensation needs projections in legacy-geometry mode.");
			return;
		}
		// The threshold settings of this run, whenever they were changed.
		if (p_mode.value() == Mode::Sharpness3D && !m_metric)
			rebuildMetric();
		applyThresholds();

		setUpMotionModel();
		// Must be read after `setUpMotionModel`, since the control-point settings decide the
		// count. The optimizer's dimension, the selection and the vector of zeros all have to
		// agree with it.
		const int n = m_motionModel->numberOfParameters();
		// Another parameter count keeps the optimiser and the settings it was given (evaluations, tolerance,
		// direction, step), none of which depends on the count: a fresh default one would run unbounded.
		if (!optimizer())
			setOptimizer(createDefaultOptimizer());
		else if (optimizer()->dimension() != n)
			optimizer()->setDimension(n);
		Optimizer& search = *optimizer();
		// Set on every run and after the dimension, because the selection has one entry per
		// parameter and follows the current pose selection.
		search.setSelection(searchedParameters());
		search.setCostFunction(this);
		search.setProgress(progress());
		search.setProgressText("Computing motion compensation...");
		search.setReportProgress(true);
		LOG_INFO(kAutoFocusMotionCompensationAlgorithmCategory, "Optimizing motion model parameters");

		if (!ConeBeamMetadata::get(m_projections).geometry().m_frameIsoMatrices.empty())
		{
			const std::vector<double> zeros(size_t(n), 0.0);
			m_motionModel->applyParameters(n, zeros.data());
		}
		// Counts for this run only; successes left from an earlier run would hide a search in
		// which every reconstruction failed.
		m_successfulEvaluations = 0;
		// Every evaluation writes its trial into the geometry: a cancelled search puts back the motion the
		// projections had, so that no half-searched motion is taken for a result.
		ConeBeamFramePars& pars = ConeBeamMetadata::get(m_projections).geometry().m_framePars;
		// Has to be a copy, not a reference: `pars` refers to the live parameters that each trial
		// overwrites.
		const ConeBeamFramePars before = pars;
		m_motionModel->optimize(search);
		if (progress() && progress()->wasCanceled())
		{
			pars = before;
			LOG_INFO(kAutoFocusMotionCompensationAlgorithmCategory, "Motion compensation cancelled; the geometry is left as it was.");
			setStatus(Cancelled);
			return;
		}
		// The search's last trial is not its best point: write the best one's matrices.
		writeMatrices(m_motionModel->matrices());
		if (m_successfulEvaluations == 0)
		{
			LOG_ERROR(kAutoFocusMotionCompensationAlgorithmCategory, "No reconstruction of the motion search succeeded.");
			return;
		}
		setStatus(Success);
	}

	std::vector<bool> AutoFocusMotionCompensationAlgorithm::searchedParameters() const
	{
		// Pose numbers outside the pose selection have no effect on the motion: searching them would only
		// spend reconstructions. Control-point locations are always searched.
		const std::vector<bool>& pose = p_poseParameterSelection.value();
		std::vector<bool> selection(size_t(m_motionModel->numberOfParameters()), true);
		// The parameter vector starts with six pose numbers per control point, and the locations
		// follow. With 2 control points to optimise, entries 0 to 11 are pose numbers and entry 7
		// takes `pose[1]`, the second number of the second point.
		const size_t poseEntries = size_t(6 * m_motionModel->numberOfControlPointsToOptimize());
		// With a selection of any other size, every parameter stays selected.
		if (pose.size() == 6)
			for (size_t i = 0; i < poseEntries && i < selection.size(); ++i)
				selection[i] = pose[i % 6];
		return selection;
	}

	double AutoFocusMotionCompensationAlgorithm::failedCost() const
	{
		// Without an optimizer the search counts as maximising, so a failure costs minus infinity
		// and can never beat a finite score.
		const bool minimizing = optimizer() && optimizer()->minimize();
		return minimizing ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
	}

	void AutoFocusMotionCompensationAlgorithm::writeMatrices(const std::vector<Eigen::Matrix4d>& matrices)
	{
		ConeBeamFramePars& pars = ConeBeamMetadata::get(m_projections).geometry().m_framePars;
		// Takes the shorter of the two lengths, so neither a surplus matrix nor a frame without
		// one is accessed.
		const int frames = std::min(m_projections.size(), int(matrices.size()));
		if (p_motionMode.value() == MotionMode::RigidIso)
		{
			// Iso matrices are added rather than overwritten, so those of the previous trial must
			// go first. Detector matrices are set by frame index and need no clearing.
			pars.clearIso();
			for (int i = 0; i < frames; ++i)
				pars.addIsoMatrix(i, matrices[size_t(i)], false, nullptr);
		}
		else
			for (int i = 0; i < frames; ++i)
				pars.setDetMatrix(i, matrices[size_t(i)]);
	}

	double AutoFocusMotionCompensationAlgorithm::trajectoryPenalty(const std::vector<Eigen::Matrix4d>& matrices) const
	{
		// A single frame has no neighbour to compare with, and without the embedded reconstruction
		// there is no volume to take the corners from.
		if (matrices.size() < 2 || !p_reconAlgorithm.get())
			return 0.0;
		const Eigen::Vector3d e = p_reconAlgorithm.get()->volumeDescriptor().extent();
		double sum = 0.0;
		for (size_t i = 1; i < matrices.size(); ++i)
		{
			// Applied to a corner, the difference of two matrices gives the difference between the
			// corner's two positions, so rotation and translation are measured together as one
			// length.
			const Eigen::Matrix4d step = matrices[i] - matrices[i - 1];
			for (int corner = 0; corner < 8; ++corner)
			{
				// The three bits of `corner` pick the sign on each axis, around a centre at the
				// origin. Corner 5 (binary 101) of a 200 × 200 × 100 extent is (100, -100, 50).
				const Eigen::Vector4d c(((corner & 1) - 0.5) * e.x(), (((corner >> 1) & 1) - 0.5) * e.y(), (((corner >> 2) & 1) - 0.5) * e.z(), 1.0);
				// The sum is not averaged: a shift by 1 between two frames adds 1 for each corner,
				// 8 in all, and longer scans collect more. "regWeight" has to be chosen with that
				// in mind.
				sum += (step * c).head<3>().norm();
			}
		}
		return sum;
	}

	double AutoFocusMotionCompensationAlgorithm::evaluate(int n, const double* x, double*)
	{
		ReconstructionAlgorithm* reconstruction = getReconAlgorithm();
		if (!reconstruction || !m_projections.components().get<ConeBeamMetadata>() || !m_motionModel->applyParameters(n, x))
			return failedCost();
		writeMatrices(m_motionModel->matrices());

		reconstruction->compute();
		SharedImageSet* volume = reconstruction->reconstruction();
		// A reconstruction stopped by the user's Cancel did not fail: the search ends as cancelled.
		if (reconstruction->status() == Cancelled || (progress() && progress()->wasCanceled()))
			return failedCost();
		if (reconstruction->status() != Success || !volume || volume->empty())
		{
			LOG_INFO(kAutoFocusMotionCompensationAlgorithmCategory, "Failed to compute CT reconstruction");
			return failedCost();
		}

		double measure = 0.0;
		if (p_mode.value() == Mode::Sharpness3D)
		{
			const GlImage* image = volume->gl(-1);
			// A missing metric or image becomes NaN, so that it takes the same failure path below
			// as a measurement that is not finite.
			measure = m_metric && image ? m_metric->compute(*image) : std::numeric_limits<double>::quiet_NaN();
		}
		else if (p_mode.value() == Mode::IsotropicTotalVariation)
			// Less variation is better, and the search maximises.
			measure = -double(IsotropicTV(*volume).eval(*volume));
		if (!std::isfinite(measure))
		{
			LOG_INFO(kAutoFocusMotionCompensationAlgorithmCategory, "Failed to measure the CT reconstruction");
			return failedCost();
		}
		// Counted only once a finite measure exists, so a volume that was reconstructed but could
		// not be measured does not make the run a success.
		++m_successfulEvaluations;
		// With a measure of 10, a weight of 0.1 and a penalty of 8 the score is 9.2. At the
		// default weight of 0 the trajectory does not influence it.
		return measure - p_regWeight.value() * trajectoryPenalty(m_motionModel->matrices());
	}

	void AutoFocusMotionCompensationAlgorithm::resetTrajectory()
	{
		m_motionModel->p_optimizeControlPointPosition = false;
		// The frame count comes from the model's own matrices, and is read before the new fit
		// replaces them.
		const size_t frames = m_motionModel->matrices().size();
		m_motionModel->fit(std::vector<Eigen::Matrix4d>(frames, Eigen::Matrix4d::Identity()), false);
		// Without metadata the model is still reset; only the write into the geometry is left out.
		if (!m_projections.components().get<ConeBeamMetadata>())
			return;
		writeMatrices(std::vector<Eigen::Matrix4d>(frames, Eigen::Matrix4d::Identity()));
	}

	void AutoFocusMotionCompensationAlgorithm::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// A motion model needs a control point, the pose selection names each of the six pose numbers, and the
		// weights and sharpness bounds are finite numbers: other values are refused and each setting keeps its
		// old one.
		const int points = p_numControlPoints.value();
		// Copied, because the base class's `configure` below overwrites the parameters before they
		// are checked. The checks then roll back each bad value on its own, and valid settings
		// from the same call stay in force.
		const std::vector<bool> pose = p_poseParameterSelection.value();
		const double weight = p_regWeight.value(), minimum = p_sharpnessMinIntensity.value(), maximum = p_sharpnessMaxIntensity.value(),
					 border = p_sharpnessBorder.value();
		AlgorithmReconstructionDecorator<OptimizingAlgorithm>::configure(properties);
		if (p_numControlPoints.value() < 1)
		{
			LOG_ERROR(kAutoFocusMotionCompensationAlgorithmCategory,
					  "The motion model needs at least one control point; the count stays " << points << ".");
			p_numControlPoints = points;
		}
		if (p_poseParameterSelection.value().size() != 6)
		{
			LOG_ERROR(kAutoFocusMotionCompensationAlgorithmCategory, "\"" << p_poseParameterSelection.name()
					  << "\" takes six values, one for each pose number (three rotations, three translations); "
					  << p_poseParameterSelection.value().size() << " were given and the selection stays as it was.");
			p_poseParameterSelection = pose;
		}
		// Only the weight has a lower bound: -0.5 is refused for "regWeight" but accepted for a
		// sharpness setting. NaN and infinity are refused for all four.
		for (auto [parameter, old] : {std::pair{&p_regWeight, weight}, std::pair{&p_sharpnessMinIntensity, minimum},
				 std::pair{&p_sharpnessMaxIntensity, maximum}, std::pair{&p_sharpnessBorder, border}})
			if (!std::isfinite(parameter->value()) || (parameter == &p_regWeight && parameter->value() < 0.0))
			{
				LOG_ERROR(kAutoFocusMotionCompensationAlgorithmCategory, "\"" << parameter->name() << "\" must be a finite number"
						  << (parameter == &p_regWeight ? " of at least 0" : "") << "; it stays " << old << ".");
				*parameter = old;
			}
	}

	void AutoFocusMotionCompensationAlgorithm::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		AlgorithmReconstructionDecorator<OptimizingAlgorithm>::configuration(properties);
		const bool sharpness = p_mode.value() == Mode::Sharpness3D;
		properties->setParamAttributes(p_enableThresholds.name(), SharpnessSearch::hiddenAttribute(!sharpness));
		// These three depend on two conditions: they show only in sharpness mode with thresholds
		// enabled, while the switch itself needs only the mode.
		for (const ParameterBase* key : {static_cast<const ParameterBase*>(&p_sharpnessMinIntensity), static_cast<const ParameterBase*>(&p_sharpnessMaxIntensity),
				 static_cast<const ParameterBase*>(&p_sharpnessBorder)})
			properties->setParamAttributes(key->name(), SharpnessSearch::hiddenAttribute(!sharpness || !p_enableThresholds));
	}

	OwningDataList AutoFocusMotionCompensationAlgorithm::takeOutput()
	{
		return OwningDataList();
	}
}
