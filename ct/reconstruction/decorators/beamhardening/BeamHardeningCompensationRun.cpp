// The correction run of BeamHardeningCompensation: working projections, terms and their reconstructions,
// the statistics the cost reads, the optimisation, the coefficient file and the final correction.

#include "ct/reconstruction/decorators/beamhardening/BeamHardeningCompensation.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/decorators/beamhardening/ThresholdMask.h"
#include "ct/reconstruction/decorators/beamhardening/BeamHardeningTerms.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/problems/Functional.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "ct/reconstruction/problems/OptimizationProblem.h"
#include "ct/reconstruction/solvers/ProjectorDraws.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/TemporaryFile.h"
#include "host/core/TextFile.h"
#include "host/gl/GlFilterSet.h"
#include "host/imagemath/ExprBase.h"
#include "host/gl/GlMask.h"
#include "host/gl/GlReduction.h"
#include "host/lib/BasicImageProcessing.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/DataList.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
#include "host/lib/HistogramIntensityClusteringAlgorithm.h"
#include "host/lib/ImageResamplingAlgorithm.h"
#include "host/lib/MorphologicalOperationsAlgorithm.h"
#include "host/lib/Optimizer.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/SubProgress.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr int kProgressSteps = 12;

		/// The first channel of a GPU reduction as an original value of the image.
		bool reducedValue(int operation, SharedImage& image, const GlImage* mask, double& value)
		{
			GlImage* gl = image.gl();
			if (!gl)
				return false;
			GL::GlReduction reduction(operation);
			const std::vector<double> result = reduction.reduce(*gl, mask);
			if (result.empty())
				return false;
			value = image.descriptor().storageToOriginal(GlUtils::normalizedToStorage(image.descriptor(), result[0]));
			return true;
		}

		std::string dualLabel(int p, int b) { return std::to_string(p) + std::to_string(b); }

		/// Computes an inner operation whose work moves the task from its current step to `step`; without a
		/// task (or one without steps) it computes without progress. Returns the operation's status.
		int computeUpTo(Algorithm& operation, Progress::Task* task, int step)
		{
			Progress::Task* const shown = task && task->numSteps() > 0 ? task : nullptr;
			const double steps = shown ? shown->numSteps() : 1.0;
			const int current = shown ? shown->currentStep() : 0;
			return computeWithin(operation, shown, current / steps, std::max(step, current) / steps);
		}

		/// The mask without its outer layer of voxels (an erosion by one voxel in every direction), or null
		/// when that fails or leaves nothing. The rim of a reconstructed object is blurred by the
		/// reconstruction's resolution and by partial volume, so its voxels lie below the object's value
		/// whatever the hardening. Asked to bring them up to the mean, the correction can only raise every
		/// short ray against the long ones, which turns the cupping over. The erosion's work moves `task` up to
		/// `step`, and it stops at the task's cancel (null then too).
		std::unique_ptr<ExplicitMask> withoutRim(ExplicitMask& mask, const Eigen::Vector3i& dims, Progress::Task* task, int step)
		{
			const MemImage* source = mask.maskImage()->mem();
			const ImageDescriptor descriptor(PixelType::UByte, dims.x(), dims.y(), dims.z(), 1);
			if (!source || source->size() != descriptor.size())
				return nullptr;
			std::unique_ptr<TypedImage<uint8_t>> copy = TypedImage<uint8_t>::create(descriptor);
			for (size_t k = 0; k < source->size(); ++k)
				copy->pointer()[k] = uint8_t(source->valueDouble(k));
			SharedImageSet set;
			set.add(std::unique_ptr<MemImage>(std::move(copy)));
			MorphologicalOperationsAlgorithm erosion(&set);
			erosion.setInPlace(true);
			erosion.setOpSize(3);
			erosion.setOpMode(MorphologicalOperationsAlgorithm::Erosion);
			const int erosionStatus = computeUpTo(erosion, task, step);
			auto typed = erosionStatus == Algorithm::Success ? std::dynamic_pointer_cast<TypedImage<uint8_t>>(set.get(0)->sharedMem()) : nullptr;
			if (!typed || std::none_of(typed->pointer(), typed->pointer() + typed->size(), [](uint8_t v) { return v != 0; }))
				return nullptr;
			return std::make_unique<ExplicitMask>(typed);
		}
	}

	void BeamHardeningCompensation::setProgressStep(int step)
	{
		if (m_task)
			m_task->setCurrentStep(step);
	}

	void BeamHardeningCompensation::compute()
	{
		setStatus(Running);
		// A stale result never passes for the result of this run.
		m_outputProjections.reset();
		m_boneProjection.reset();
		if (!checkSettings())
			return;
		Progress::Task task(getReconAlgorithm()->progress(), kProgressSteps, "Beam hardening compensation ...");
		task.setSteps(0, kProgressSteps);
		m_task = &task;
		m_input->uploadGl();
		std::unique_ptr<SharedImageSet> binned = workingProjections();
		SharedImageSet& projections = binned ? *binned : *m_input;

		m_termReconstructions.clear();
		m_debugProjections.clear();
		m_baseReconstruction = nullptr;
		std::vector<double> x;
		double normalization = 1.0;
		// A cancel during the binning ends the run before the terms.
		bool done = !task.wasCanceled();
		done = done && (p_mode.value() == SingleMaterial ? singleMaterialTerms(projections) : dualMaterialTerms(projections));
		// What the embedded reconstruction holds after the run is the reconstruction of the projections (its
		// panel shows it as this run's reconstruction), not the last term's.
		done = done && restoreBaseReconstruction();
		done = done && optimizeCoefficients(x);
		// A run that stopped keeps the bar where it stopped.
		if (done)
			setProgressStep(9);
		done = done && finishCoefficients(x, normalization);
		if (done)
		{
			std::ostringstream text;
			for (double c : x)
				text << c << ' ';
			LOG_INFO(kCategory, "Params: " << text.str());
			setProgressStep(9);
			done = writeCoefficientFile(text.str(), normalization) && applyCorrection(x);
		}
		m_boneProjection.reset();
		m_task = nullptr;
		if (!done)
		{
			if (task.wasCanceled())
				setStatus(Cancelled);
			return;
		}
		task.setCurrentStep(task.numSteps());
		setStatus(Success);
	}

	bool BeamHardeningCompensation::checkSettings()
	{
		if (!getReconAlgorithm() || m_input->empty())
		{
			LOG_ERROR(kCategory, "There is no embedded reconstruction: the projection set is empty.");
			return false;
		}
		if (p_mode.value() == SingleMaterial && p_N.value() != 4 && p_N.value() != 6)
		{
			LOG_ERROR(kCategory, "In single-material mode \"N\" (the number of model terms) takes 4 or 6; it is " << p_N.value() << ".");
			return false;
		}
		const float lower = p_dualMaterialLowerThreshold, upper = p_dualMaterialUpperThreshold;
		if (p_mode.value() != SingleMaterial && !(upper > lower && std::isfinite(upper - lower)))
		{
			LOG_ERROR(kCategory, "\"dualMaterialUpperThreshold\" (" << upper << ") must lie above \"dualMaterialLowerThreshold\" ("
																   << lower << ").");
			return false;
		}
		return true;
	}

	std::unique_ptr<SharedImageSet> BeamHardeningCompensation::workingProjections()
	{
		if (!p_downsample)
			return nullptr;
		std::unique_ptr<SharedImageSet> binned = m_input->clone();
		if (!binned || binned->empty())
			return nullptr;
		Properties settings;
		settings.setParam("createNewImage", 0);
		settings.setParam("interpolationMode", 1);
		settings.setParam("reductionMode", 1);
		settings.setParam("resamplingMode", 3);
		settings.setParam("targetBinning", Eigen::Vector3i(2, 2, 2));
		// Bins the clone in place; a failed binning leaves it at the input resolution, a cancelled one ends
		// the run (the caller sees the cancel).
		ImageResamplingAlgorithm binning(binned.get());
		binning.configure(&settings);
		const int binningStatus = computeUpTo(binning, m_task, 1);
		if (binningStatus == Cancelled)
			return nullptr;
		if (binningStatus != Success)
			LOG_WARN(kCategory, "The projections could not be binned (status " << binningStatus << "); the terms use them at full resolution.");
		binned->uploadGl();
		return binned;
	}

	bool BeamHardeningCompensation::addTerm(SharedImageSet& term, const std::string& name, bool logProjection)
	{
		if (p_debugOutput && logProjection)
		{
			LOG_INFO(kCategory, "Adding p" << name);
			m_debugProjections.push_back(term.clone());
		}
		std::unique_ptr<SharedImageSet> volume = reconstructTerm(term);
		if (!volume && m_task && m_task->wasCanceled())
			return false;
		if (!volume)
		{
			LOG_ERROR(kCategory, "Reconstruction failed!");
			return false;
		}
		LOG_INFO(kCategory, "Adding f" << name);
		m_termReconstructions.push_back(std::move(volume));
		return true;
	}

	bool BeamHardeningCompensation::singleMaterialTerms(SharedImageSet& projections)
	{
		LOG_INFO(kCategory, "Executing single material correction");
		BasicImageProcessing processing(projections);
		processing.p_mode = BasicImageProcessing::FloatCopy;
		processing.setCreateNew(true);
		processing.compute();
		std::unique_ptr<SharedImageSet> term = processing.takeOutput().extractFirstImage();
		if (!term)
			return false;
		term->uploadGl();
		setProgressStep(3);
		const int n = p_N.value();
		for (int k = 0; k < n; ++k)
		{
			if (!BeamHardeningTerms::nextPowerTerm(*term, projections, k))
			{
				LOG_ERROR(kCategory, "The projection term " << k << " could not be computed.");
				return false;
			}
			if (!addTerm(*term, "^" + std::to_string(k), true))
				return false;
			// The terms move the bar from step 3 to step 6, never back.
			setProgressStep(3 + (3 * (k + 1)) / (n + 1));
		}
		m_baseReconstruction = m_termReconstructions[1].get();
		if (!clusterBaseReconstruction())
			return false;
		setProgressStep(6);
		return true;
	}

	bool BeamHardeningCompensation::maskedMean(ExplicitMask& mask, double& mean)
	{
		const GlImage* maskGl = mask.maskImage()->gl();
		if (!maskGl || !reducedValue(GL::GlReduction::Mean, *m_baseReconstruction->get(-1), maskGl, mean))
		{
			LOG_ERROR(kCategory, "The mean of the reconstruction inside a cluster could not be taken.");
			return false;
		}
		return true;
	}

	bool BeamHardeningCompensation::clusterBaseReconstruction()
	{
		HistogramIntensityClusteringAlgorithm clustering(*m_baseReconstruction);
		clustering.compute();
		std::unique_ptr<SharedImageSet> labels = clustering.takeOutput().extractFirstImage();
		if (!labels)
		{
			LOG_ERROR(kCategory, "Intensity clustering failed!");
			return false;
		}
		const std::vector<int> order = clustering.orderAscBySize();
		if (order.size() < 2)
		{
			LOG_ERROR(kCategory, "Less than 2 clusters detected!");
			return false;
		}
		// Labels count up with the cluster mean: air is the darkest cluster, the phantom the largest of
		// the others (for two clusters simply the other one).
		const int air = *std::min_element(order.begin(), order.end());
		int phantom = air;
		for (int label : order)
			if (label != air)
				phantom = label;
		LOG_INFO(kCategory, "Air label: " << air);
		LOG_INFO(kCategory, "Phantom label: " << phantom);

		const Eigen::Vector3i dims = m_termReconstructions.front()->get(-1)->descriptor().dimensions();
		auto airMask = std::make_unique<ExplicitMask>(dims);
		auto phantomMask = std::make_unique<ExplicitMask>(dims);
		if (!BeamHardeningTerms::writeLabelMask(*airMask->maskImage(), *labels->get(-1), air, true) ||
			!BeamHardeningTerms::writeLabelMask(*phantomMask->maskImage(), *labels->get(-1), phantom, false))
		{
			LOG_ERROR(kCategory, "The cluster masks could not be written.");
			return false;
		}
		m_airMask = std::move(airMask);
		// The cost and the phantom's mean are taken inside the phantom without its blurred rim; a phantom too
		// thin to keep anything after that keeps its whole cluster.
		std::unique_ptr<ExplicitMask> inner = withoutRim(*phantomMask, dims, m_task, 6);
		if (m_task && m_task->wasCanceled())
			return false;
		if (inner)
			m_phantomMask = std::move(inner);
		else
			m_phantomMask = std::move(phantomMask);
		if (!maskedMean(*m_phantomMask, m_phantomValue) || !maskedMean(*m_airMask, m_airValue))
			return false;
		LOG_INFO(kCategory, "Average phantom value: " << m_phantomValue);
		LOG_INFO(kCategory, "Air value: " << m_airValue);
		return true;
	}

	bool BeamHardeningCompensation::dualMaterialTerms(SharedImageSet& projections)
	{
		p_N = dualMaterialTermCount();
		LOG_INFO(kCategory, "Executing dual material correction");
		if (!addTerm(projections, "_10", false))
			return false;
		m_baseReconstruction = m_termReconstructions.front().get();
		std::unique_ptr<SharedImageSet> bone =
			createBoneProjection(p_dualMaterialLowerThreshold, p_dualMaterialUpperThreshold, *m_baseReconstruction, projections);
		if (!bone)
		{
			if (!(m_task && m_task->wasCanceled()))
				LOG_ERROR(kCategory, "Creation of the bone projection failed!");
			return false;
		}
		setProgressStep(2);
		std::unique_ptr<SharedImageSet> term = bone->clone();
		using BeamHardeningTerms::Monomial;
		const auto monomialTerm = [&](Monomial monomial, int p, int b) {
			if (!BeamHardeningTerms::writeMonomial(*term, projections, *bone, monomial))
			{
				LOG_ERROR(kCategory, "The projection term p_" << dualLabel(p, b) << " could not be computed.");
				return false;
			}
			return addTerm(*term, "_" + dualLabel(p, b), true);
		};
		const bool mixed = !p_ignoreMixedTerms;
		if (mixed && (!addTerm(*bone, "_01", true) || !monomialTerm(Monomial::PB, 1, 1)))
			return false;
		setProgressStep(3);
		if (!monomialTerm(Monomial::B2, 0, 2))
			return false;
		setProgressStep(6);
		if (p_useThirdOrder)
		{
			if (mixed && (!monomialTerm(Monomial::PB2, 1, 2) || !monomialTerm(Monomial::P2B, 2, 1)))
				return false;
			if (!monomialTerm(Monomial::B3, 0, 3))
				return false;
		}
		if (!edgeStatistics())
			return false;
		setProgressStep(8);
		m_boneProjection = std::move(bone);
		return true;
	}

	bool BeamHardeningCompensation::edgeStatistics()
	{
		GlFilterSet edges(m_baseReconstruction, GlFilterSet::GradientMagnitude);
		edges.compute();
		std::unique_ptr<SharedImageSet> edgeImage = edges.takeOutput().extractFirstImage();
		SharedImage* base = m_baseReconstruction->get(-1);
		const Eigen::Vector3i dims = base->descriptor().dimensions();
		CroppingMask crop(dims);
		const int n = int(float(dims.z()) * p_sliceRatio.value());
		crop.setBorder(Eigen::Vector3i(0, 0, n), Eigen::Vector3i(0, 0, n));
		crop.setRoundness(100);
		crop.setRoundnessDims(0);
		const GlMask* cropGl = crop.glMask();
		GlImage* baseGl = base->gl();
		std::unique_ptr<GlImage> cropImageGl = cropGl && baseGl ? cropGl->createExplicitMaskGl(*baseGl) : nullptr;
		if (!edgeImage || !cropImageGl)
		{
			LOG_ERROR(kCategory, "The edge image of the reconstruction could not be made.");
			return false;
		}
		m_edgeImage = std::move(edgeImage);

		double lo = 0.0, hi = 0.0;
		SharedImage& edge = *m_edgeImage->get(-1);
		if (!reducedValue(GL::GlReduction::Min, edge, cropImageGl.get(), lo) || !reducedValue(GL::GlReduction::Max, edge, cropImageGl.get(), hi))
		{
			LOG_ERROR(kCategory, "The range of the edge image inside the crop region could not be taken.");
			return false;
		}
		if (!(hi > lo) || !std::isfinite(hi - lo))
		{
			LOG_ERROR(kCategory, "The edge image is constant inside the crop region (" << lo << "); it cannot be normalised.");
			return false;
		}
		if (!BeamHardeningTerms::normalizeRange(*m_edgeImage, lo, hi))
			return false;

		// The non-edge mask: low edge strength, eroded, inside the crop region.
		ImageDescriptor maskDescriptor(PixelType::UByte, dims.x(), dims.y(), dims.z(), 1);
		SharedImageSet maskSet;
		maskSet.add(std::unique_ptr<MemImage>(TypedImage<uint8_t>::create(maskDescriptor)));
		SharedImage& nonEdge = *maskSet.get(0);
		// The edge image lives on the GPU: so does the comparison.
		nonEdge.syncGl();
		if (!writeThresholdMask(*m_edgeImage->get(-1), p_edgeThreshold.value(), nonEdge))
			return false;
		MorphologicalOperationsAlgorithm erosion(&maskSet);
		erosion.setInPlace(true);
		erosion.setOpSize(2);
		erosion.setOpMode(MorphologicalOperationsAlgorithm::Erosion);
		if (computeUpTo(erosion, m_task, 8) == Cancelled)
			return false;
		SharedImage cropImage(std::move(cropImageGl));
		if (erosion.status() != Success || !BeamHardeningTerms::multiplyMasks(nonEdge, cropImage) || !nonEdge.mem())
		{
			LOG_ERROR(kCategory, "The non-edge mask could not be made.");
			return false;
		}
		auto typed = std::dynamic_pointer_cast<TypedImage<uint8_t>>(nonEdge.sharedMem());
		auto edgeMask = std::make_unique<ExplicitMask>(dims);
		auto nonEdgeMask = typed ? std::make_unique<ExplicitMask>(typed) : nullptr;
		if (!nonEdgeMask || !BeamHardeningTerms::writeComplement(*edgeMask->maskImage(), *nonEdgeMask->maskImage()))
		{
			LOG_ERROR(kCategory, "The edge mask could not be made.");
			return false;
		}
		m_nonEdgeMask = std::move(nonEdgeMask);
		m_edgeMask = std::move(edgeMask);
		return true;
	}

	bool BeamHardeningCompensation::restoreBaseReconstruction()
	{
		ReconstructionAlgorithm* reconstruction = getReconAlgorithm();
		SharedImageSet* volume = reconstruction ? reconstruction->reconstruction() : nullptr;
		// Every term was reconstructed into the front end's one volume set: the base reconstruction is a copy
		// of what it held after the reconstruction of the (working) projections.
		const double one = 1.0;
		if (!volume || !m_baseReconstruction || volume->size() != m_baseReconstruction->size() ||
			!BeamHardeningTerms::combine(*volume, {m_baseReconstruction}, &one, 1))
		{
			LOG_ERROR(kCategory, "The reconstruction of the projections could not be written back into the embedded reconstruction's volume.");
			return false;
		}
		return true;
	}

	std::unique_ptr<SharedImageSet> BeamHardeningCompensation::createBoneProjection(float lower, float upper, SharedImageSet& volume, SharedImageSet& layout)
	{
		ReconstructionAlgorithm* reconstruction = getReconAlgorithm();
		OptimizationProblem* problem = reconstruction ? reconstruction->problem() : nullptr;
		const LinearResidual* residual = problem && problem->hasDataTerm() ? problem->dataTerm().residual() : nullptr;
		const LinearOperator* projector = residual ? residual->A() : nullptr;
		if (!projector)
			return nullptr;
		std::unique_ptr<SharedImageSet> bone = detail::cloneContainer(layout, PixelType::Float, 0);
		const std::unique_ptr<ImageMath::ExprBase> weighted = BeamHardeningTerms::boneWeightedVolume(volume, lower, upper);
		// A projection of every frame: its draws move the current step of the run's bar and a Cancel stops
		// them between two.
		std::optional<detail::DrawsWithin> draws;
		if (m_task && m_task->numSteps() > 0)
		{
			const double steps = m_task->numSteps(), current = std::min(m_task->currentStep(), m_task->numSteps() - 1);
			draws.emplace(projector, *m_task, current / steps, (current + 1) / steps, 1);
		}
		if (projector->apply(*weighted, volume, *bone, nullptr) != CT::Status::Success)
			return nullptr;
		return bone;
	}

	bool BeamHardeningCompensation::optimizeCoefficients(std::vector<double>& x)
	{
		if (!optimizer())
			setOptimizer(createDefaultOptimizer());
		const std::shared_ptr<Optimizer> opt = optimizer();
		const int n = p_N.value();
		opt->setProgress(getReconAlgorithm()->progress());
		opt->setProgressText("Optimizing parameters...");
		opt->setCostFunction(this);
		opt->setMinimize(true);
		x.assign(size_t(n), 0.0);
		x[p_mode.value() == SingleMaterial ? 1 : 0] = 1.0;
		std::vector<bool> selection = opt->selection();
		if (int(selection.size()) != n)
			selection.assign(size_t(n), true);
		selection[0] = false;
		opt->setDimension(n);
		opt->setSelection(selection);
		opt->execute(x.data());
		if (m_task && m_task->wasCanceled())
			return false;
		return true;
	}

	bool BeamHardeningCompensation::finishCoefficients(std::vector<double>& x, double& normalization)
	{
		const double s = std::accumulate(x.begin(), x.end(), 0.0);
		const bool finite = std::all_of(x.begin(), x.end(), [](double c) { return std::isfinite(c); });
		if (!finite || !std::isfinite(s))
		{
			LOG_ERROR(kCategory, "The optimiser left coefficients that are not finite.");
			return false;
		}
		if (s == 0.0)
		{
			LOG_ERROR(kCategory, "The coefficients sum to 0; they cannot be normalised.");
			return false;
		}
		normalization = 1.0 / s;
		if (p_mode.value() == SingleMaterial)
		{
			for (double& c : x)
				c /= s;
			LOG_INFO(kCategory, "Normalization factor: " << normalization);
		}
		return true;
	}

	bool BeamHardeningCompensation::writeCoefficientFile(const std::string& text, double normalization)
	{
		if (p_outputFile.value().empty())
			return true;
		Filesystem::Path path(p_outputFile.value());
		if (path.isRelative())
			path = path.makeAbsolute();
		// Written beside the target and renamed over it, so that a failed write leaves no half file.
		std::string problem = TextFile::writeProblem(path.string());
		if (problem.empty())
			problem = Filesystem::writeWholeFile(path.string(), [&](std::ostream& file) {
				file << text << '\n' << normalization;
				return true;
			});
		if (!problem.empty())
			LOG_ERROR(kCategory, "Cannot write the output file " << path.string() << ": " << problem << "; the projections are not corrected.");
		return problem.empty();
	}

	bool BeamHardeningCompensation::applyCorrection(const std::vector<double>& x)
	{
		std::unique_ptr<SharedImageSet> output = p_inPlace ? nullptr : detail::cloneContainer(*m_input, PixelType::Float, 0);
		SharedImageSet& target = output ? *output : *m_input;
		bool applied = false;
		if (p_mode.value() == SingleMaterial)
			applied = BeamHardeningTerms::applySingleMaterial(target, *m_input, x);
		else
		{
			std::unique_ptr<SharedImageSet> fullResolution;
			SharedImageSet* bone = m_boneProjection.get();
			if (p_downsample)
			{
				fullResolution =
					createBoneProjection(p_dualMaterialLowerThreshold, p_dualMaterialUpperThreshold, *m_baseReconstruction, *m_input);
				if (!fullResolution)
				{
					if (!(m_task && m_task->wasCanceled()))
						LOG_ERROR(kCategory, "Creation of the bone projection failed!");
					return false;
				}
				bone = fullResolution.get();
			}
			applied = bone && BeamHardeningTerms::applyDualMaterial(target, *m_input, *bone, x);
		}
		if (!applied)
		{
			LOG_ERROR(kCategory, "The correction could not be applied to the projections.");
			return false;
		}
		m_outputProjections = std::move(output);
		return true;
	}
}
