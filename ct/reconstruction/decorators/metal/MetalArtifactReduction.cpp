#include "ct/reconstruction/decorators/metal/MetalArtifactReduction.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/decorators/metal/MetalArtifactExpressions.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/problems/Functional.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "ct/reconstruction/problems/OptimizationProblem.h"

#include "host/core/Log.h"
#include "host/gl/GlMask.h"
#include "host/gl/GlSmoothingFilter.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/DataList.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/MorphologicalOperationsAlgorithm.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/SubProgress.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kInpaintingShader = "OstrelanCT/ProjectionMARInpainting.frag";

		/// The descriptor of a volume frame placed in the world, compared without its pixel type (a volume
		/// input of another type is converted, not refused).
		bool sameGrid(const SharedImage& frame, const ImageDescriptorWorld& grid)
		{
			ImageDescriptorWorld placed = frame.descriptorWorld();
			placed.pixelType = grid.pixelType;
			placed.channels = grid.channels;
			return placed.isApprox(grid);
		}
	}

	/// The working objects of one run, made once and reused for every frame: the trace mask (the mask of
	/// the working image throughout and of the frame being corrected), the working image (the smoothing
	/// filter's input), the set around the mask image that the two morphological operations work on, the
	/// inpainting program with its scratch target, and the smoothing filter. The morphological operations
	/// report into the frame's step of the run's task and stop at a cancel.
	class MetalArtifactReduction::Run
	{
	public:
		Run(const SharedImageSet& projections, int kernelSize, Progress::Task& task)
			: m_task(task)
			, m_mask(std::make_shared<ExplicitMask>(projections.get(-1)->dimensions(), 0))
			, m_working(projections.get(-1)->clone())
			, m_maskSet(std::shared_ptr<SharedImage>(m_mask->maskImage(), [](SharedImage*) {}))
			, m_closing(&m_maskSet)
			, m_widening(&m_maskSet)
		{
			m_working->setMask(m_mask);
			// The trace is computed on the GPU, where the forward projection lives (the pooled projection
			// image may have no CPU copy at all).
			m_mask->maskImage()->gl();
			m_closing.setInPlace(true);
			m_closing.setOpMode(MorphologicalOperationsAlgorithm::Closing);
			m_widening.setOpMode(MorphologicalOperationsAlgorithm::Dilation);
			m_program = std::make_unique<GL::ImageProgram>(kInpaintingShader, "", false, GL::ImageProgram::NormalizedPixelCenters,
				GL::Program::Verbose);
			m_maskInclude = m_mask->glMask()->createMultiInclude("mask");
			m_program->addAbstractIncludeDefinition(*m_maskInclude, GL::Program::Immediate);
			m_smoothing.setKernelSize(kernelSize, -1.0);
			const Eigen::Vector3i dims = projections.get(-1)->dimensions();
			m_step = Eigen::Vector3f(1.f / float(dims.x()), 1.f / float(dims.y()), 1.f / float(dims.z()));
		}

		const std::shared_ptr<ExplicitMask>& mask() const { return m_mask; }

		/// The frame being corrected, out of how many: its step of the task is where the operations report.
		void setFrame(int frame, int frames)
		{
			m_frame = frame;
			m_frames = std::max(frames, 1);
		}
		/// Whether an operation of the run stopped at a cancel.
		bool cancelled() const { return m_cancelled; }

		/// The trace of the frame from its forward projection, stored as the frame's raw metal mask.
		void traceFrom(SharedImage& projection, SharedImage& rawMask)
		{
			ImageMath::Array<SharedImage, uint8_t> m(m_mask->maskImage());
			m = metalTrace(ImageMath::Array<SharedImage, float>(&projection));
			ImageMath::Array<SharedImage> raw(&rawMask);
			raw = ImageMath::Array<SharedImage, uint8_t>(m_mask->maskImage());
		}

		/// False when a cancel stopped it (the trace then as it was before the operation that saw it).
		bool closeAndWiden(int size) { return morph(m_closing, size, 0.2, 0.4) && widen(size, 0.4, 0.6); }

		/// The margin before smoothing; false at a cancel.
		bool widenMargin(int size) { return widen(size, 0.6, 0.8); }

		/// Fills the trace of frame i. The program renders into a scratch texture, never into the texture it
		/// samples, and the result is copied back.
		bool inpaint(SharedImageSet& target, int i)
		{
			GlImage* frame = target.gl(i);
			if (!frame)
				return false;
			if (!m_scratch)
				m_scratch = std::make_unique<GlImage>(frame->descriptor());
			m_program->enable();
			m_program->setArgument("u_step", m_step);
			m_program->setArgument("u_texIn", *frame);
			m_mask->setIncludeArguments(*m_program, "mask");
			const bool drawn = m_program->compute(*m_scratch);
			m_program->unbindImages(true);
			m_program->disable();
			if (!drawn || !frame->update(*m_scratch))
				return false;
			target.get(i)->setDirtyGl();
			return true;
		}

		/// Mask values 1 inside the widened trace and 4 outside it; only the 1s are smoothed.
		void weightMask()
		{
			ImageMath::Array<SharedImage, uint8_t> m(m_mask->maskImage());
			m = maskWeighting(ImageMath::Array<SharedImage>(m_mask->maskImage()));
		}

		bool smooth(SharedImageSet& target, int i)
		{
			GlImage* frame = target.gl(i);
			GlImage* working = m_working->gl();
			if (!frame || !working || !working->update(*frame))
				return false;
			m_working->setDirtyGl();
			return m_smoothing.compute(*m_working, *target.get(i));
		}

	private:
		bool widen(int size, double begin, double end) { return morph(m_widening, size, begin, end); }

		/// Runs one operation on the trace, its work shown as the part [begin, end] of the frame's step; false
		/// only when it stopped at a cancel (any other failure is logged by the operation and the trace stays).
		bool morph(MorphologicalOperationsAlgorithm& operation, int size, double begin, double end)
		{
			operation.setOpSize(size);
			if (computeWithin(operation, m_task, (m_frame + begin) / m_frames, (m_frame + end) / m_frames) == Algorithm::Cancelled)
				m_cancelled = true;
			return !m_cancelled;
		}

		Progress::Task& m_task;
		int m_frame = 0;
		int m_frames = 1;
		bool m_cancelled = false;
		std::shared_ptr<ExplicitMask> m_mask;
		std::unique_ptr<SharedImage> m_working;
		SharedImageSet m_maskSet;
		MorphologicalOperationsAlgorithm m_closing;
		MorphologicalOperationsAlgorithm m_widening;
		std::unique_ptr<GL::ImageProgram> m_program;
		std::unique_ptr<GL::MultiAbstractInclude> m_maskInclude;
		std::unique_ptr<GlImage> m_scratch;
		GlSmoothingFilter m_smoothing;
		Eigen::Vector3f m_step;
	};

	MetalArtifactReduction::MetalArtifactReduction(SharedImageSet& projections, SharedImageSet* volume)
		: AlgorithmReconstructionDecorator<Algorithm>(projections)
		, m_volume(volume)
	{
		// Metal's value depends on the data, so there is no default that works: the panel and the
		// description say that this setting must be given before a run.
		p_metalThreshold.setAttribute("label", "metalThreshold (required: the value above which a voxel is metal)");
		p_gaussianKernelSize.setAttribute("min", "1");
		p_morphologicalOpSize.setAttribute("min", "0");
	}

	MetalArtifactReduction::~MetalArtifactReduction() = default;

	void MetalArtifactReduction::configure(const Properties* properties)
	{
		const double threshold = p_metalThreshold.value();
		const int kernel = p_gaussianKernelSize.value(), morphology = p_morphologicalOpSize.value();
		AlgorithmReconstructionDecorator<Algorithm>::configure(properties);
		if (!std::isfinite(p_metalThreshold.value()))
		{
			LOG_ERROR(kCategory, "The metal threshold must be a finite number; it stays " << threshold << ".");
			p_metalThreshold = threshold;
		}
		if (p_gaussianKernelSize.value() < 1 || p_morphologicalOpSize.value() < 0)
		{
			LOG_ERROR(kCategory, "The smoothing kernel is at least one pixel and the morphological size not negative; they stay "
									 << kernel << " and " << morphology << ".");
			p_gaussianKernelSize = kernel;
			p_morphologicalOpSize = morphology;
		}
	}

	bool MetalArtifactReduction::createCompatible(const DataList& data, Algorithm** output)
	{
		if (data.size() == 0 || data.size() > 2)
			return false;
		SharedImageSet* projections = data.getImage(Data::ImageSet, Data::XRay);
		if (!projections || !Utils::isConeBeamData(*projections))
			return false;
		SharedImageSet* volume = data.getImage(Data::Volume, Data::CT);
		if (!volume && data.size() > 1)
			return false;
		if (output)
			*output = new MetalArtifactReduction(*projections, volume);
		return true;
	}

	bool MetalArtifactReduction::checkInputs() const
	{
		ReconstructionAlgorithm* reconstruction = p_reconAlgorithm.get();
		OptimizationProblem* problem = reconstruction ? reconstruction->problem() : nullptr;
		const Functional* dataTerm = problem && problem->hasDataTerm() ? &problem->dataTerm() : nullptr;
		const LinearResidual* residual = dataTerm ? dataTerm->residual() : nullptr;
		if (!residual || !residual->A() || !residual->b())
		{
			LOG_ERROR(kCategory, "Metal artifact reduction needs an embedded reconstruction whose problem has a data term with an operator");
			return false;
		}
		const SharedImage* first = m_projections.get(0);
		for (int i = 1; i < m_projections.size(); ++i)
			if (!m_projections.get(i)->descriptor().isApprox(first->descriptor()))
			{
				LOG_ERROR(kCategory, "The projection frames must share one image layout; frame " << i << " differs from frame 0");
				return false;
			}
		if (m_volume)
			for (int i = 0; i < m_volume->size(); ++i)
				if (!sameGrid(*m_volume->get(i), reconstruction->volumeDescriptor()))
				{
					// Says what to do: the embedded reconstruction's grid (its panel's VolumeDescriptor) is the
					// one to change, to the volume's.
					const ImageDescriptorWorld grid = m_volume->get(i)->descriptorWorld();
					const Eigen::Vector3d centre = grid.matrixToWorld().block<3, 1>(0, 3);
					LOG_ERROR(kCategory, "The volume input does not lie on the reconstruction's grid; the metal traces would be misplaced. "
											 << "Set the grid of the reconstruction sub-panel (VolumeDescriptor) to the volume's: "
											 << grid.width << " x " << grid.height << " x " << grid.slices << " voxels of " << grid.spacing.x()
											 << " x " << grid.spacing.y() << " x " << grid.spacing.z() << " mm centred at (" << centre.x()
											 << ", " << centre.y() << ", " << centre.z() << ") mm");
					return false;
				}
		if (m_volume && m_volume->empty())
		{
			LOG_ERROR(kCategory, "The volume input holds no image");
			return false;
		}
		if (!GL::hasCurrentContext())
		{
			LOG_ERROR(kCategory, "Metal artifact reduction needs a current OpenGL context");
			return false;
		}
		return true;
	}

	void MetalArtifactReduction::compute()
	{
		Progress::Task task(progress(), m_projections.size(), "Metal artifact reduction...");
		setStatus(Running);
		const double threshold = p_metalThreshold.value();
		if (threshold == 0.0)
		{
			LOG_ERROR(kCategory, "Give \"metalThreshold\": the reconstructed value above which a voxel counts as metal (0 means not given).");
			return;
		}
		if (!checkInputs())
			return;
		std::unique_ptr<Run> run;
		try
		{
			run = std::make_unique<Run>(m_projections, p_gaussianKernelSize.value(), task);
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kCategory, "The inpainting program cannot be made: " << e.what());
			return;
		}

		ReconstructionAlgorithm& reconstruction = *p_reconAlgorithm;
		reconstruction.compute();
		// The front end always holds a volume: only its status tells whether this run made it.
		if (reconstruction.status() != Success)
		{
			if (task.wasCanceled())
				setStatus(Cancelled);
			else
				LOG_ERROR(kCategory, "The embedded reconstruction failed (status " << reconstruction.status() << ")");
			return;
		}
		const SharedImageSet* volume = reconstruction.reconstruction();
		if (!volume || volume->empty())
		{
			LOG_ERROR(kCategory, "The embedded reconstruction made no volume");
			return;
		}
		m_outputVolume = volume->clone();
		m_outputProjections.reset();

		// Metal is segmented in the volume input when there is one; the CPU loops need a float operand.
		SharedImageSet& source = m_volume ? *m_volume : *m_outputVolume;
		const std::unique_ptr<SharedImageSet> floatSource = floatCopyUnlessFloat(source);
		ImageMath::Array<SharedImageSet> v(floatSource ? floatSource.get() : &source);
		const std::unique_ptr<ImageMath::ExprBase> metal = metalThreshold(v, threshold).uniquePolyWrapper();

		LinearResidual& residual = *reconstruction.problem()->dataTerm().residual();
		const LinearOperator& A = *residual.A();

		// The frames are corrected in a copy; in place, the input takes the copy's pixels only once every frame
		// is done, so that a cancel or a failure leaves it as it was.
		std::unique_ptr<SharedImageSet> corrected = m_projections.clone();
		SharedImageSet* target = corrected.get();
		m_projMetalMask = detail::cloneContainer(m_projections, PixelType::Float, 0);
		detail::SparseSharedImageSet window = detail::createSparseSharedImageSetContainer(*residual.b(), 1, PixelType::Float, 0);

		const int n = m_projections.size();
		int done = 0;
		int result = Success;
		for (int i = 0; i < n; ++i)
		{
			task.setCurrentStep(i);
			if (task.wasCanceled())
			{
				result = Cancelled;
				break;
			}
			Selection selection;
			selection.setNone();
			selection.setSelected(i, true);
			window.container->setSelection(selection);
			detail::updateSparseSharedImageSet(window);
			if (projectMetal(i, A, *metal, *m_outputVolume, *window.container) != CT::Status::Success)
			{
				LOG_ERROR(kCategory, "The forward projection of the metal into frame " << i << " failed");
				result = Error;
				break;
			}
			const std::shared_ptr<Mask> frameMask = target->mask(i);
			target->setMask(run->mask(), i);
			run->traceFrom(*window.images[0], *m_projMetalMask->get(i));
			run->setFrame(i, n);
			const bool smoothed = run->closeAndWiden(p_morphologicalOpSize.value()) && correctFrame(i, *run, *target);
			target->setMask(frameMask, i);
			if (run->cancelled())
			{
				// A cancel in the margin's widening comes after the inpainting: the frame takes its values back.
				if (GlImage* half = target->gl(i); half && m_projections.gl(i) && half->update(*m_projections.gl(i)))
					target->get(i)->setDirtyGl();
				result = Cancelled;
				break;
			}
			if (!smoothed)
			{
				LOG_ERROR(kCategory, "Frame " << i << " could not be corrected on the GPU");
				result = Error;
				break;
			}
			++done;
		}
		if (result != Success)
			LOG_INFO(kCategory, done << " of " << n << " frames were corrected" << (p_inPlace ? "; the projections are left as they were" : ""));
		// Frames the loop did not reach have no trace.
		for (int i = done; i < n; ++i)
			ImageMath::Array<SharedImage>(m_projMetalMask->get(i)).assign(ImageMath::Scalar<float>(0.f));
		run.reset();
		if (result == Success && p_inPlace)
			result = writeBack(*corrected) ? Success : Error;
		else if (!p_inPlace)
			m_outputProjections = std::move(corrected);

		std::unique_ptr<SharedImageSet> keep = detail::cloneContainer(*m_outputVolume, PixelType::Float, 0);
		ImageMath::Array<SharedImageSet> keepLeaf(keep.get());
		keepLeaf = volumeKeepMask(v, threshold);
		keep->get(-1)->syncMem();
		m_outputVolume->setMask(std::shared_ptr<Mask>(ExplicitMask::convert(*keep->get(-1))), -1);
		setStatus(result);
	}

	CT::Status MetalArtifactReduction::projectMetal(int, const LinearOperator& A, const ImageMath::ExprBase& metal, const SharedImageSet& volume,
		SharedImageSet& window) const
	{
		return A.apply(metal, volume, window);
	}

	bool MetalArtifactReduction::correctFrame(int frame, Run& run, SharedImageSet& target) const
	{
		const bool inpainted = run.inpaint(target, frame);
		if (!run.widenMargin(kSmoothingMargin))
			return false;
		run.weightMask();
		return inpainted && run.smooth(target, frame);
	}

	bool MetalArtifactReduction::writeBack(const SharedImageSet& corrected)
	{
		for (int i = 0; i < m_projections.size(); ++i)
		{
			GlImage* source = corrected.gl(i);
			GlImage* frame = m_projections.gl(i);
			if (!source || !frame || !frame->update(*source))
			{
				LOG_ERROR(kCategory, "The corrected frame " << i << " could not be written into the projections");
				return false;
			}
			m_projections.get(i)->setDirtyGl();
		}
		return true;
	}

	OwningDataList MetalArtifactReduction::takeOutput()
	{
		OwningDataList list;
		if (!m_outputVolume)
			return list;
		// Each output is named for what it holds: unnamed, a window would number them after the step
		// ("Metal Artifact Reduction 2"), which reads as a second run.
		m_outputVolume->setName("Metal Artifact Reduction volume");
		if (m_outputProjections)
			m_outputProjections->setName("Metal Artifact Reduction projections");
		if (m_projMetalMask)
			m_projMetalMask->setName("Metal Artifact Reduction metal traces");
		list.add(std::move(m_outputVolume));
		list.add(std::move(m_outputProjections));
		if (p_outputProjectionMasks)
			list.add(std::move(m_projMetalMask));
		return list;
	}
}
