// The cost function and the optimisation runs of the DRR registration.
#include "ct/registration/Gl2D3DRegistration.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryGenerator.h"
#include "ct/data/SequentialMotion.h"
#include "ct/registration/QuietSelection.h"

#include "host/core/Log.h"
#include "host/core/ScopeGuard.h"
#include "host/lib/OptimizerNL.h"
#include "host/lib/ParameterWrapperBase.h"
#include "host/lib/Pose.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/reg/SimilarityMeasure.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kGl2D3DRegistrationRunCategory = "CT.Gl2D3DRegistration";
		constexpr const char* kProgressText = "Computing 2D-3D registration...";
		constexpr int kGl2D3DRegistrationRunBobyqa = 34; // NLopt's BOBYQA

		Selection singleOf(const SharedImageSet& set, int frame)
		{
			Selection s = set.selection();
			s.setSingle(frame);
			return s;
		}
	}

	// ---- cost ----

	double Gl2D3DRegistration::evaluate(int n, const double* x, double* /*gradient*/)
	{
		double penalty = 1.0;
		if (n > 0 && x)
		{
			ConeBeamMetadata* metadata = ConeBeamMetadata::find(m_shots);
			if (metadata && metadata->usingLegacyGeometry())
			{
				ConeBeamGeometry& g = metadata->geometry();
				const int f = focused();
				switch (p_parameterMode.value())
				{
				case ParameterMode::Detector:
					g.m_framePars.setDetPars(f, x, std::min(n, 6));
					break;
				case ParameterMode::Iso:
					if (n >= 6)
						g.m_framePars.setIsoMatrix(f, Pose::eulerToMat(x));
					break;
				case ParameterMode::Global:
					if (x != g.m_pars.data())
						std::copy(x, x + std::min(ConeBeamGeometry::numPars(), std::min(n, int(g.m_pars.size()))), g.m_pars.begin());
					break;
				}
			}
			else if (metadata && parameterWrapper())
				parameterWrapper()->deserialize(x);
		}
		const double similarity = evaluate();
		// The penalty weighs a finished evaluation: one that a Cancel ended part way asks for none.
		if (n > 0 && x && m_posePenalty && !m_evaluationCancelled)
			penalty = m_posePenalty(n, x);
		return similarity * penalty;
	}

	double Gl2D3DRegistration::evaluate()
	{
		if (m_destroying || !m_shots)
			return 0.0;
		initDrr();
		const int count = m_shots->size();
		if (count == 0)
			return 0.0;
		const Selection selection = m_shots->selection();
		const int first = selection.isNone() ? 0 : std::max(0, selection.firstSelected());
		const int last = selection.isNone() ? count - 1 : std::min(count - 1, selection.lastSelected());
		const int f = focused();
		double sum = 0.0;
		int counted = 0;
		bool focusCounted = false;
		// One evaluation renders every selected shot; on a long scan that takes long enough for a Cancel to
		// be asked for between two shots. Such an evaluation ends there and counts as the worst of all.
		const auto shot = [&](int k) {
			if (progress() && progress()->wasCanceled())
			{
				m_evaluationCancelled = true;
				return false;
			}
			sum += shotSimilarity(k);
			if (m_shotTask)
				m_shotTask->incrementStep();
			return true;
		};
		for (int k = first; k <= last; ++k)
		{
			if (!selection.isSelected(k, Selection::EmptyIsAll))
				continue;
			++counted;
			if (k == f)
			{
				focusCounted = true;
				continue;
			}
			if (!shot(k))
				return std::numeric_limits<double>::quiet_NaN();
		}
		if (focusCounted && !shot(-1))
			return std::numeric_limits<double>::quiet_NaN();
		// No counted shot: nothing to average.
		return counted > 0 ? sum / counted : 0.0;
	}

	int Gl2D3DRegistration::countedShots() const
	{
		if (!m_shots)
			return 0;
		return int(m_shots->selection().selectedIndices(m_shots->size(), Selection::EmptyIsAll).size());
	}

	double Gl2D3DRegistration::evaluateReported(const char* text)
	{
		Progress::Task task(progress(), countedShots(), text);
		m_shotTask = &task;
		ScopeGuard detach([this] { m_shotTask = nullptr; });
		return evaluate();
	}

	double Gl2D3DRegistration::shotSimilarity(int k)
	{
		if (p_drrMode.value() == DRRMode::Full)
			setDrrZeroMask(p_drrMask.value(), k);
		const int index = resolveFrame(k);
		const int c = p_multipleDRRs.value() ? index : 0;
		SharedImageSet* rendered = computeDrr(k);
		SimilarityMeasureWrapper* measure = similarityMeasure(c);
		if (!measure || !rendered)
		{
			m_similarityFailed = true;
			return 0.0;
		}
		if (p_multipleDRRs.value() && (!rendered || !measure->setImage1(rendered->get(0))))
			LOG_ERROR(kGl2D3DRegistrationRunCategory, "Unable to set image 1 in similarity measure");
		if (!measure->setImage2(m_shots->get(index)))
			LOG_ERROR(kGl2D3DRegistrationRunCategory, "Unable to set image 2 in similarity measure");
		SharedImage* weight = nullptr;
		if (m_weights.size() == 1)
			weight = m_weights.front();
		else if (m_weights.size() > 1 && index >= 0 && index < int(m_weights.size()))
			weight = m_weights[size_t(index)];
		measure->setWeights(weight, nullptr);
		if (k == -1 && m_similarityImage)
			if (auto* local = dynamic_cast<SimilarityMeasureLNCC_GL*>(measure->measure(false)))
				if (std::unique_ptr<SharedImage> map = local->computePerPixel(nullptr))
				{
					std::shared_ptr<SharedImage> shared(std::move(map));
					if (m_similarityImage->empty())
						m_similarityImage->add(shared);
					else
						m_similarityImage->replace(0, shared);
				}
		bool ok = false;
		const double value = measure->compute(&ok, nullptr);
		if (!ok)
			m_similarityFailed = true;
		return value;
	}

	bool Gl2D3DRegistration::volumeUsable() const
	{
		if (!m_volume || !m_volume->get(-1))
			return true; // a borrowed projector renders what it holds
		const Eigen::Vector3d spacing = m_volume->get(-1)->descriptor().spacing;
		if (!spacing.allFinite() || (spacing.array() <= 0.0).any())
		{
			LOG_ERROR(kGl2D3DRegistrationRunCategory, "The volume's spacing (" << spacing.transpose() << ") is not positive and finite: nothing to register.");
			return false;
		}
		if (!m_volume->matrix(-1).allFinite())
		{
			LOG_ERROR(kGl2D3DRegistrationRunCategory, "The volume's world matrix is not finite: nothing to register.");
			return false;
		}
		return true;
	}

	bool Gl2D3DRegistration::startSimilarityComputable()
	{
		m_similarityFailed = false;
		const double value = evaluateReported("Comparing the shots with their DRRs...");
		const bool computable = !m_similarityFailed && std::isfinite(value);
		m_similarityFailed = false;
		// A Cancel is no fault of the input: the caller ends the run as cancelled.
		if (!computable && !m_evaluationCancelled)
			LOG_ERROR(kGl2D3DRegistrationRunCategory, "No similarity of the shots and their DRRs at the start pose: nothing was registered.");
		return computable;
	}

	// ---- optimiser ----

	std::shared_ptr<Optimizer> Gl2D3DRegistration::createDefaultOptimizer() const
	{
		if (!legacy())
			return ConeBeamMetadata::find(m_shots) ? GeometryGeneratorOptimizingAlgorithm::createDefaultOptimizer() : nullptr;
		const ParameterMode mode = p_parameterMode.value();
		const int n = mode == ParameterMode::Global ? 17 : 6;
		auto optimizer = std::make_shared<OptimizerNL>(n, kGl2D3DRegistrationRunBobyqa);
		optimizer->setTolerance(0.01);
		optimizer->setInitialStep(mode == ParameterMode::Detector ? 3.0 : 1.0);
		optimizer->setMaxEvaluations(0);
		optimizer->setLogging(optimizer->logging().first, mode == ParameterMode::Detector ? 0 : 1);
		if (mode == ParameterMode::Detector)
		{
			std::vector<bool> selection(6, true);
			selection[2] = false;
			optimizer->setSelection(selection);
		}
		else if (mode == ParameterMode::Global)
		{
			std::vector<bool> selection(17, false);
			for (int i = 9; i <= 14; ++i)
				selection[size_t(i)] = true;
			optimizer->setSelection(selection);
		}
		optimizer->setProgress(progress());
		return optimizer;
	}

	// ---- run ----

	namespace
	{
		/// Whether Cancel stopped the search: the optimiser saw it, or the run's progress asks for it.
		bool searchCancelled(const Optimizer& optimizer, const Progress* run)
		{
			if (const auto* nl = dynamic_cast<const OptimizerNL*>(&optimizer); nl && nl->wasCanceled())
				return true;
			return (optimizer.progress() && optimizer.progress()->wasCanceled()) || (run && run->wasCanceled());
		}
	}

	void Gl2D3DRegistration::compute()
	{
		m_resultSimilarity = std::numeric_limits<double>::quiet_NaN();
		setStatus(Running);
		ConeBeamMetadata* metadata = ConeBeamMetadata::find(m_shots);
		if (!metadata || m_shots->empty())
		{
			setStatus(InvalidInput);
			return;
		}
		m_evaluationCancelled = false;
		// Without an optimiser there is nothing to run: said before the start pose is scored, which on a
		// long scan renders every shot once.
		if (!metadata->usingLegacyGeometry())
		{
			if (!optimizer())
				setOptimizer(createDefaultOptimizer());
			if (!optimizer())
			{
				LOG_ERROR(kGl2D3DRegistrationRunCategory, "No geometry generator to optimise: choose one (\"generatorId\"); nothing was registered.");
				setStatus(Error);
				return;
			}
		}
		// A search over a similarity that cannot be computed would only wander over zeros and report the
		// start as its result: such inputs are refused before the search, with the geometry untouched.
		if (!volumeUsable())
		{
			setStatus(InvalidInput);
			return;
		}
		const bool computable = startSimilarityComputable();
		if (m_evaluationCancelled)
		{
			setStatus(Cancelled);
			return;
		}
		if (!computable)
		{
			setStatus(InvalidInput);
			return;
		}
		m_startIso.reset();
		if (metadata->usingLegacyGeometry())
		{
			if (p_parameterMode.value() == ParameterMode::Global)
				m_startIso = metadata->geometry().isoMatrix();
			computeLegacy();
			if (status() == Success)
				judgeResult();
			return;
		}
		const Selection single = singleOf(*m_shots, m_shots->focusIndex());
		std::unique_ptr<QuietSelection> scope;
		if (p_singleFrame.value())
			scope = std::make_unique<QuietSelection>(*m_shots, single);
		GeometryGeneratorOptimizingAlgorithm::compute();
		if (p_singleFrame.value())
			if (auto* selected = metadata->selectedGenerator(); selected && selected->get())
			{
				Selection all = m_shots->selection();
				all.setNone();
				QuietSelection everything(*m_shots, all);
				(*selected)->signalParametersChanged.emitSignal();
			}
		if (status() == Success)
			judgeResult();
	}

	void Gl2D3DRegistration::judgeResult()
	{
		// The shots the run registered: the focused one alone with "singleFrame".
		std::unique_ptr<QuietSelection> scope;
		if (p_singleFrame.value())
			scope = std::make_unique<QuietSelection>(*m_shots, singleOf(*m_shots, focused()));
		// A Global-mode result is also scored turned over about each of three axes, when it is judged.
		const bool compareTurned = m_warnOnLowSimilarity && m_startIso && legacy();
		Progress::Task task(progress(), countedShots() * (compareTurned ? 4 : 1), "Scoring the result...");
		m_shotTask = &task;
		ScopeGuard detach([this] { m_shotTask = nullptr; });
		m_similarityFailed = false;
		m_evaluationCancelled = false;
		const double value = evaluate();
		m_resultSimilarity = m_similarityFailed ? std::numeric_limits<double>::quiet_NaN() : value;
		m_similarityFailed = false;
		// Cancelled while the result was scored: the geometry keeps the result, the run says it was
		// cancelled, and there is no score to judge.
		if (m_evaluationCancelled)
		{
			m_resultSimilarity = std::numeric_limits<double>::quiet_NaN();
			setStatus(Cancelled);
			return;
		}
		if (!m_warnOnLowSimilarity)
			return;
		// A search started outside its capture range ends wherever its steps stopped paying, often on a pose
		// whose DRRs hardly overlap the shots; the optimiser cannot tell, but the score can.
		if (!(m_resultSimilarity >= kLowSimilarity))
			LOG_WARN(kGl2D3DRegistrationRunCategory, "The registration ended at a mean similarity of "
														 << m_resultSimilarity << ", below the " << kLowSimilarity
														 << " that DRRs matching the shots reach: the result is probably not the true pose (the "
															"start may lie outside the capture range).");
		warnIfBeyondCaptureRange();
		if (compareTurned)
			warnIfTurnedOverScoresAlike();
	}

	void Gl2D3DRegistration::warnIfTurnedOverScoresAlike()
	{
		if (!std::isfinite(m_resultSimilarity))
			return;
		ConeBeamGeometry& g = ConeBeamMetadata::find(m_shots)->geometry();
		// The parameter array itself is put back, so that the result comes back bit for bit.
		const auto saved = g.m_pars;
		const Eigen::Matrix4d iso = g.isoMatrix();
		double turnedScore = -std::numeric_limits<double>::infinity();
		int turnedAxis = -1;
		for (int axis = 0; axis < 3 && !m_evaluationCancelled; ++axis)
		{
			// Turned about the volume's centre, the origin of the coordinates the iso matrix acts on.
			Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
			turn.block<3, 3>(0, 0) = Eigen::AngleAxisd(std::numbers::pi, Eigen::Vector3d::Unit(axis)).toRotationMatrix();
			g.setIsoMatrix(iso * turn);
			m_similarityFailed = false;
			const double value = evaluate();
			if (!m_similarityFailed && !m_evaluationCancelled && value > turnedScore)
			{
				turnedScore = value;
				turnedAxis = axis;
			}
			m_similarityFailed = false;
		}
		g.m_pars = saved;
		if (m_evaluationCancelled)
		{
			setStatus(Cancelled);
			return;
		}
		if (turnedAxis < 0 || 1.0 - m_resultSimilarity <= kTurnedOverShortfall * (1.0 - turnedScore))
			return;
		LOG_WARN(kGl2D3DRegistrationRunCategory, "The result's mean similarity of " << m_resultSimilarity << " is not clearly above the "
													 << turnedScore << " of the same pose turned by 180 degrees about its "
													 << "xyz"[turnedAxis] << " axis: the shots cannot tell the result from a pose turned "
													 << "over, and it may be one; check the result.");
	}

	void Gl2D3DRegistration::warnIfBeyondCaptureRange()
	{
		const ConeBeamMetadata* metadata = ConeBeamMetadata::find(m_shots);
		if (!m_startIso || !metadata || !metadata->usingLegacyGeometry())
			return;
		const Eigen::Matrix4d end = metadata->geometry().isoMatrix();
		const double moved = (end.block<3, 1>(0, 3) - m_startIso->block<3, 1>(0, 3)).norm();
		const Eigen::Matrix3d turn = end.block<3, 3>(0, 0) * m_startIso->block<3, 3>(0, 0).transpose();
		const double turned = std::acos(std::clamp((turn.trace() - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / std::numbers::pi;
		if (!(moved > kCaptureTranslation || turned > kCaptureRotation))
			return;
		// A pose turned over still correlates with the shots, often above kLowSimilarity: the score alone does
		// not tell such a result from the true pose, the distance the search went does.
		LOG_WARN(kGl2D3DRegistrationRunCategory, "The registration moved the pose " << moved << " mm and " << turned
													 << " degrees from its start, beyond the " << kCaptureTranslation << " mm / "
													 << kCaptureRotation << " degrees it is known to come back from: it may have ended on a wrong "
													 << "pose (even one turned over) that still correlates with the shots (mean similarity "
													 << m_resultSimilarity << "), and cannot tell; check the result, or start closer to the true pose.");
	}

	void Gl2D3DRegistration::computeLegacy()
	{
		ConeBeamMetadata& metadata = *ConeBeamMetadata::find(m_shots);
		if (!optimizer())
			setOptimizer(createDefaultOptimizer());
		std::shared_ptr<Optimizer> opt = optimizer();
		const ParameterMode mode = p_parameterMode.value();
		const int dim = mode == ParameterMode::Global ? int(std::tuple_size_v<decltype(ConeBeamGeometry::m_pars)>) : 6;
		if (!opt || opt->dimension() < dim)
		{
			LOG_ERROR(kGl2D3DRegistrationRunCategory, "The optimizer does not fit the parameter mode (" << dim << " parameters).");
			return;
		}
		opt->setMinimize(false);
		opt->setCostFunction(this);
		opt->setProgressText(kProgressText);

		ConeBeamGeometry& g = metadata.geometry();
		const int shots = m_shots->size();
		g.m_framePars.resize(shots);

		if (mode == ParameterMode::Global)
		{
			std::unique_ptr<QuietSelection> scope;
			if (p_singleFrame.value())
				scope = std::make_unique<QuietSelection>(*m_shots, singleOf(*m_shots, focused()));
			// Searched in place: afterwards the parameter array holds the best point.
			std::vector<double> x(size_t(opt->dimension()), 0.0);
			std::copy(g.m_pars.begin(), g.m_pars.end(), x.begin());
			opt->execute(x.data());
			std::copy(x.begin(), x.begin() + long(g.m_pars.size()), g.m_pars.begin());
			Eigen::Matrix4d relative = g.isoMatrix();
			if (p_useVolumeMatrix.value() && m_volume)
				relative = relative * m_volume->matrix(-1).inverse();
			m_relativeMatrices = {relative};
			// A search stopped by Cancel keeps its best point so far, but the run says it was cancelled, so
			// that a caller with more to do (the next resolution level) stops too.
			setStatus(searchCancelled(*opt, progress()) ? Cancelled : Success);
			return;
		}

		m_relativeMatrices.assign(size_t(shots), Eigen::Matrix4d::Identity());
		const auto startValues = [&](int k) {
			std::array<double, 6> x{};
			if (mode == ParameterMode::Detector)
				g.m_framePars.detPars(k, x.data(), 6);
			else
				Pose::matToEuler(g.m_framePars.isoMat(k), x.data());
			return x;
		};
		const auto apply = [&](int k, const double* x) {
			if (mode == ParameterMode::Detector)
				g.m_framePars.setDetPars(k, x, 6);
			else
				g.m_framePars.setIsoMatrix(k, Pose::eulerToMat(x));
		};
		// The optimiser's vector may be longer than six; the extra entries stay as they are.
		std::vector<double> x(size_t(opt->dimension()), 0.0);

		if (p_singleFrame.value())
		{
			const int f = focused();
			const std::array<double, 6> start = startValues(f);
			std::copy(start.begin(), start.end(), x.begin());
			QuietSelection scope(*m_shots, singleOf(*m_shots, f));
			opt->execute(x.data());
			apply(f, x.data());
			setStatus(searchCancelled(*opt, progress()) ? Cancelled : Success);
			return;
		}

		std::vector<int> frames;
		if (g.m_framePars.hasAnyMotion())
			for (int k = g.m_framePars.motionFrames().front(); k < shots; ++k)
				frames.push_back(k);
		else
			frames = m_shots->selection().selectedIndices(shots, Selection::EmptyIsAll);

		// One step per shot; each shot's search shows its own evaluations under it and sees a Cancel at its
		// next evaluation, so that neither the bar nor a Cancel waits for a whole search.
		Progress* progressObject = opt->progress();
		const std::string runText = opt->progressText();
		Progress::Task task(progressObject, int(frames.size()), kProgressText);
		const Selection saved = m_shots->selection();
		bool canceled = false;
		{
			SignalBlocker block(m_shots->signalSelectionChanged);
			const int logLevel = opt->logging().second;
			auto* nl = dynamic_cast<OptimizerNL*>(opt.get());
			int step = 0;
			for (int k : frames)
			{
				++step;
				m_shots->setFocus(k);
				const std::array<double, 6> start = startValues(k);
				const Eigen::Matrix4d startIso = g.m_framePars.isoMat(k);
				if (logLevel > 0)
					LOG_INFO(kGl2D3DRegistrationRunCategory, (k + 1) << ": ");
				m_shots->setSelection(singleOf(*m_shots, k));
				opt->setProgressText("Registering shot " + std::to_string(k + 1) + "...");
				std::copy(start.begin(), start.end(), x.begin());
				// The start cost: the optimiser's own record when it keeps one, else evaluated here.
				double a = 0.0;
				if (!nl)
					a = evaluate(int(x.size()), x.data(), nullptr);
				const double b = opt->execute(x.data());
				if (nl)
					a = nl->startCost();
				apply(k, x.data());
				const bool accepted = m_seqMotion && m_seqMotion->setSimRatio(k, a, b, 0);
				g.m_framePars.setMotionTag(k, accepted);
				m_relativeMatrices[size_t(k)] =
					mode == ParameterMode::Detector ? g.m_framePars.detMatrix(k) : g.m_framePars.isoMatrix(k);
				if (!accepted)
				{
					if (mode == ParameterMode::Detector)
						g.m_framePars.setDetPars(k, start.data(), 6);
					else
						g.m_framePars.setIsoMatrix(k, startIso);
				}
				task.setCurrentStep(step);
				m_shots->setSelection(saved);
				if (task.wasCanceled() || (progressObject && progressObject->wasCanceled()))
				{
					canceled = true;
					break;
				}
			}
			m_shots->setSelection(saved);
		}
		opt->setProgressText(runText);
		setStatus(canceled ? Cancelled : Success);
	}
}
