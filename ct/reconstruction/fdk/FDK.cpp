#include "ct/reconstruction/fdk/FDK.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorDataComponent.h"
#include "ct/data/DetectorPixelMap.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/ParametricGeometryGenerator.h"
#include "ct/data/SourceDataComponent.h"
#include "ct/data/SparseSharedImageSet.h"
#include "ct/imagemath/CosProjectionAngle.h"
#include "ct/imagemath/ParkerWeights.h"
#include "ct/imagemath/WangWeights.h"
#include "ct/reconstruction/fdk/FrameCoverage.h"
#include "ct/reconstruction/fdk/GlFourierFilter1D.h"
#include "ct/reconstruction/handlers/MemoryManager.h"
#include "ct/reconstruction/operators/CBCTProjector.h"
#include "ct/reconstruction/operators/InputEvaluation.h"
#include "ct/reconstruction/problems/Functional.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "ct/reconstruction/problems/ProblemShape.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/TypedImage.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/SubProgress.h"

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <numbers>
#include <optional>
#include <sstream>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kFDKCategory = "CT.Solver.FDK";

		/// The cone-beam projector of a residual; null for another operator or no residual.
		const CBCTProjector* projectorOf(const LinearResidual* residual)
		{
			return residual ? dynamic_cast<const CBCTProjector*>(residual->A()) : nullptr;
		}

		/// Restores the set's selection when it goes, without announcing the restore.
		class SelectionRestorer
		{
		public:
			explicit SelectionRestorer(SharedImageSet& set) : m_set(set), m_saved(set.selection()) {}
			~SelectionRestorer() { restore(); }
			void restore()
			{
				SignalBlocker blocker(m_set.signalSelectionChanged);
				m_set.setSelection(m_saved);
			}
			const Selection& saved() const { return m_saved; }

		private:
			SharedImageSet& m_set;
			Selection m_saved;
		};

		/// The frames of the set taking part (every frame for an empty selection).
		std::vector<int> selectedFrames(const SharedImageSet& set)
		{
			return set.selection().selectedIndices(set.size(), Selection::EmptyIsAll);
		}

		/// The set the weighting reads: the projections themselves when the GPU can read them, else a float
		/// copy, so that the weights, which exist only on the GPU, are never dropped for a CPU evaluation.
		const SharedImageSet* weightingSource(const SharedImageSet& projections, std::unique_ptr<SharedImageSet>& copy)
		{
			const std::vector<int> frames = selectedFrames(projections);
			const auto leaf = ImageMath::Array<const SharedImageSet>(&projections).polyWrapper();
			if (detail::readableOnGpu(leaf.glExprInterface(), frames))
				return &projections;
			const int channels = projections.get(0)->descriptor().channels;
			copy = detail::cloneContainer(projections, PixelType::Float, channels);
			if (!detail::copyFrames(projections, *copy, selectedFrames(*copy)))
				return nullptr;
			LOG_DEBUG(kFDKCategory, "The projections are weighted from a float copy: the GPU cannot read their pixel type.");
			return copy.get();
		}

		/// The rotation axis (unit, world): the normal of the plane the frames' sources lie in; zero when they
		/// span no plane (fewer than three frames, sources on a line or far from a plane).
		Eigen::Vector3d rotationAxis(const std::vector<GeometryUtils::FullGeometryRepresentation>& geometry)
		{
			std::vector<Eigen::Vector3d> sources;
			for (const GeometryUtils::FullGeometryRepresentation& r : geometry)
				if (const Eigen::Vector3d s = GeometryUtils::sourcePositionWorld(r); s.allFinite())
					sources.push_back(s);
			if (sources.size() < 3)
				return Eigen::Vector3d::Zero();
			Eigen::Vector3d mean = Eigen::Vector3d::Zero();
			for (const Eigen::Vector3d& s : sources)
				mean += s;
			mean /= double(sources.size());
			Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
			for (const Eigen::Vector3d& s : sources)
				scatter += (s - mean) * (s - mean).transpose();
			const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(scatter);
			const Eigen::Vector3d spread = eigen.eigenvalues(); // ascending
			if (!(spread[1] > 0.0) || spread[0] > 0.1 * spread[1])
				return Eigen::Vector3d::Zero();
			return eigen.eigenvectors().col(0).normalized();
		}

		/// The quarter turn (in the image operations' degrees: 270 turns left, (u, v) -> (v, w - 1 - u), and 90
		/// right, (u, v) -> (h - 1 - v, u)) that brings a frame whose rows run along the rotation axis's
		/// projection into the order the filter and the weights take: rows across it, running as the
		/// detector's own x axis does, which is the sense the redundancy weights take the fan angle in.
		/// 0 for a frame already in that order (a detector rotated by a few degrees is) or whose geometry
		/// does not tell.
		int turnIntoOrder(const GeometryUtils::FullGeometryRepresentation& r, const Eigen::Vector3d& axis)
		{
			if (!r.detectorDescriptor || axis.isZero())
				return 0;
			// Pixel steps and the axis in detector space, where the detector's own axes are the unit ones.
			const Eigen::Matrix4d pixelToDetector = r.detectorDescriptor->pixelToWorldMatrix();
			const Eigen::Vector3d a = r.matrixWorldToDetector.block<3, 3>(0, 0) * axis;
			const Eigen::Vector3d u = pixelToDetector.block<3, 1>(0, 0), v = pixelToDetector.block<3, 1>(0, 1);
			if (!a.allFinite() || !u.allFinite() || !v.allFinite() || u.isZero() || v.isZero() || a.isZero())
				return 0;
			if (std::abs(u.normalized().dot(a.normalized())) <= std::abs(v.normalized().dot(a.normalized())))
				return 0;
			// After a left turn the new rows run as the old columns did; after a right turn against them.
			return v.x() >= 0.0 ? 270 : 90;
		}

		/// The frame's geometry after the turn of its pixels: the detector keeps its place, the image turns
		/// in it (pixel centres at whole numbers).
		void turnGeometry(GeometryUtils::FullGeometryRepresentation& r, int angle)
		{
			ImageDescriptorWorld& d = *r.detectorDescriptor;
			const Eigen::Vector2i size(d.width, d.height);
			GeometryUtils::followPixelMap(d, GeometryUtils::quarterTurnPixelMap(angle, size), Eigen::Vector2i(size.y(), size.x()),
										  Eigen::Vector2d(d.spacing.y(), d.spacing.x()));
		}

		/// The geometry of frame i as it is stored (legacy or per frame); none for a frame without one.
		std::optional<GeometryUtils::FullGeometryRepresentation> frameGeometry(const SharedImageSet& set, const ConeBeamMetadata& metadata, int i)
		{
			if (metadata.usingLegacyGeometry())
				return GeometryUtils::legacyFrameGeometry(set, i);
			const SourceDataComponent* source = SourceDataComponent::get(set, i);
			const DetectorDataComponent* detector = DetectorDataComponent::get(set, i);
			if (!source || !detector)
				return std::nullopt;
			return GeometryUtils::FullGeometryRepresentation(*source, *detector, set.get(i)->descriptorWorld());
		}

		/// The projections with every frame whose rows run along the rotation axis turned so that they run
		/// across it, its geometry following; null when no frame needs it (the set is used as it is) or when
		/// the copy failed (error set). The filter runs along rows and the cosine and redundancy weights read
		/// the fan angle along them: on turned frames both would act along the axis. The copy shares the
		/// pixels of the frames that need no turn; the set's selection, settings and components are kept.
		std::unique_ptr<SharedImageSet> framesInOrder(const SharedImageSet& b, std::string& error)
		{
			const ConeBeamMetadata* metadata = b.components().get<ConeBeamMetadata>();
			if (!metadata)
				return nullptr;
			std::vector<std::optional<GeometryUtils::FullGeometryRepresentation>> geometry;
			std::vector<GeometryUtils::FullGeometryRepresentation> known;
			for (int i = 0; i < b.size(); ++i)
			{
				geometry.push_back(frameGeometry(b, *metadata, i));
				if (geometry.back())
					known.push_back(*geometry.back());
			}
			const Eigen::Vector3d axis = rotationAxis(known);
			std::vector<int> turns(geometry.size(), 0);
			for (size_t i = 0; i < geometry.size(); ++i)
				if (geometry[i])
					turns[i] = turnIntoOrder(*geometry[i], axis);
			if (std::all_of(turns.begin(), turns.end(), [](int t) { return t == 0; }))
				return nullptr;
			// Masks and deformations are drawn in the frames' pixel order: they would have to turn too.
			bool attached = b.mask(-1) || b.deformation(-1);
			for (int i = 0; i < b.size(); ++i)
				attached = attached || b.mask(i) || b.deformation(i);
			if (attached)
			{
				error = "its frames are turned (the rotation axis runs along their rows) and carry masks or deformations, "
						"which cannot be turned with them; turn the frames back before masking them";
				return nullptr;
			}
			std::unique_ptr<SharedImageSet> copy = b.clone(SharedImageSet::ShareImages);
			// A frame with geometry gets an image of its own, so that writing its placement leaves the
			// projections' frame untouched; the pixels are shared where they need no turn.
			for (int i = 0; i < b.size(); ++i)
			{
				if (!geometry[size_t(i)])
					continue;
				std::shared_ptr<MemImage> pixels = b.get(i)->sharedMem();
				if (!pixels)
				{
					error = "the pixels of frame " + std::to_string(i) + " could not be read";
					return nullptr;
				}
				if (const int angle = turns[size_t(i)]; angle != 0)
				{
					std::unique_ptr<MemImage> turned = ImageProcessing::createRotated(*pixels, 2, angle);
					if (!turned)
					{
						error = "frame " + std::to_string(i) + " could not be turned";
						return nullptr;
					}
					pixels = std::move(turned);
					turnGeometry(*geometry[size_t(i)], angle);
				}
				copy->replace(i, std::make_shared<SharedImage>(pixels));
			}
			if (ConeBeamMetadata* copied = copy->components().get<ConeBeamMetadata>(); copied && copied->usingLegacyGeometry())
				copied->enableModernGeometry();
			for (int i = 0; i < b.size(); ++i)
				if (geometry[size_t(i)] && !GeometryUtils::applyFullGeometryRepresentation(*copy, *geometry[size_t(i)], i))
				{
					error = "the geometry of frame " + std::to_string(i) + " could not be written after its turn";
					return nullptr;
				}
			// Frames turned and frames not turned of one size differ in size once turned back.
			const std::vector<int> frames = selectedFrames(*copy);
			for (int i : frames)
				if (copy->get(i)->dimensions() != copy->get(frames.front())->dimensions())
				{
					error = "some of its frames are turned a quarter turn against the others (the rotation axis runs along their rows)";
					return nullptr;
				}
			LOG_DEBUG(kFDKCategory, "Frames whose rows run along the rotation axis are reconstructed turned a quarter turn.");
			return copy;
		}

		MemoryManager* memoryManagerOf(const std::vector<std::unique_ptr<EventHandler>>& handlers)
		{
			for (const auto& h : handlers)
				if (auto* m = dynamic_cast<MemoryManager*>(h.get()))
					return m;
			return nullptr;
		}
	}

	FDK::FDK(OptimizationProblem& problem)
		: Solver(problem)
	{
		if (problemView().hasDataTerm())
			m_residual = problemView().dataTerm().residual();
		if (m_residual && m_residual->b())
		{
			m_rampFilter = std::make_unique<GlFourierFilter1D>(*m_residual->b(), nullptr);
			m_filterCache = std::make_unique<LRUCacheMixin<ConvolutionFilter>>(*m_residual->b(), nullptr);
		}
		applyCacheSize();
		filterCacheMaxCost.signalValueChanged.connect(this, [this]() { applyCacheSize(); });
		filterCacheMaxCost.setAttribute("enabled", "false");
		filterCacheMaxCost.setAttribute("min", "0");
		subsetSize.setAttribute("description", "Frames per backprojected subset; 0 or less makes one pass over the whole set through the "
											   "filter cache.");
		subsetSize.signalValueChanged.connect(this, [this]() {
			if (subsetSize.value() <= 0)
				filterCacheMaxCost.setAttribute("enabled", "true");
			else
			{
				filterCacheMaxCost = 0;
				filterCacheMaxCost.setAttribute("enabled", "false");
			}
		});
		additionalWeights.setParamType(8);
		additionalWeights.setAttribute("values", "None, Parker, Wang, Parker+Wang");
	}

	FDK::~FDK()
	{
		disconnectAll();
		m_weights.reset();
		m_filterCache.reset();
		m_rampFilter.reset();
		m_kernelImage.reset();
	}

	void FDK::applyCacheSize()
	{
		if (m_filterCache)
			m_filterCache->setCacheSize(filterCacheMaxCost.value() > 0 ? filterCacheMaxCost.value() : 1);
	}

	bool FDK::isCompatible(const OptimizationProblem& problem)
	{
		if (!detail::hasLinearGradient(problem) || !problem.regTerms().empty() || !problem.hasDataTerm())
			return false;
		const LinearResidual* residual = problem.dataTerm().residual();
		return projectorOf(residual) != nullptr;
	}

	void FDK::configure(const Properties* properties)
	{
		Solver::configure(properties);
		if (properties && m_rampFilter)
			if (const Properties* filter = properties->subProperties("Filter"))
				m_rampFilter->configure(filter);
	}

	void FDK::configuration(Properties* properties) const
	{
		Solver::configuration(properties);
		if (!properties || !m_rampFilter)
			return;
		Properties* filter = properties->addSubProperties("Filter");
		m_rampFilter->configuration(filter);
		// The weights are chosen by "additionalWeights"; the filter's own weighting and scaling play no part.
		filter->removeParam("Use Parker weights");
		filter->removeParam("Use Wang weights");
		filter->removeParam("Scaling");
	}

	Eigen::Vector2d FDK::isocentreSpacing(const SharedImageSet& projections) const
	{
		const ParametricGeometryGenerator parametric = ParametricGeometryGenerator::getOrFitParametricGeometry(projections);
		const std::vector<GeometryUtils::FullGeometryRepresentation> geometry = GeometryUtils::perFrameGeometry(projections);
		if (geometry.empty() || !geometry.front().detectorDescriptor || parametric.p_sourceDetDistance.value() == 0.0)
			return Eigen::Vector2d::Zero();
		const double magnification = parametric.p_sourcePatDistance.value() / parametric.p_sourceDetDistance.value();
		return magnification * geometry.front().detectorDescriptor->spacing.head<2>();
	}

	namespace
	{
		/// Whether the volume images can be normalised by the count of frames in place: plain float values
		/// (no value mapping), on a geometry whose coverage can be counted.
		bool normalisableByCount(const SharedImageSet& b, const SharedImageSet& x)
		{
			for (int j = 0; j < x.size(); ++j)
			{
				const ImageDescriptor& d = x.get(j)->descriptor();
				if (d.pixelType != PixelType::Float || d.shift != 0.0 || d.scale != 1.0)
					return false;
			}
			return FrameCoverage::countable(b, x);
		}

		/// x <- x · count / c for every voxel of the taking-part volume images of x that c of the taking-part
		/// frames see (voxels no frame sees keep their value), on the CPU copies, which the solve brings back
		/// at its end anyway: no volume of counts is held beside the reconstruction. Counting is as long as a
		/// few backprojection batches on a large scan, so a cancel is honoured between slices (Cancelled; the
		/// volume is then part normalised).
		Status normaliseByCount(const SharedImageSet& b, SharedImageSet& x, int count, const Progress::Task& task)
		{
			const Selection volumes = x.selection();
			for (int j = 0; j < x.size(); ++j)
			{
				if (!volumes.isSelected(j, Selection::EmptyIsAll))
					continue;
				SharedImage* image = x.get(j);
				auto* mem = dynamic_cast<TypedImage<float>*>(image->mem());
				if (!mem)
					return Status::Failure;
				const ImageDescriptor& d = mem->descriptor();
				float* values = mem->pointer();
				const double n = double(count);
				const bool whole = FrameCoverage::forEachRow(FrameCoverage::matrices(b, x, j), Eigen::Vector3i(d.width, d.height, d.slices),
					image->extent(),
					[&](int y, int z, const int* counts) {
						float* row = values + (size_t(z) * size_t(d.height) + size_t(y)) * size_t(d.width);
						for (int i = 0; i < d.width; ++i)
							if (counts[i] != 0)
								row[i] = float(double(row[i]) * n / double(counts[i]));
					},
					[&task] { return task.wasCanceled(); });
				image->setDirtyMem();
				if (!whole)
					return Status::Cancelled;
			}
			return Status::Success;
		}

		/// The first taking-part volume image of x whose voxel centres no taking-part frame of b sees, -1 when
		/// each is seen somewhere, -2 when the progress was cancelled before the answer; from the geometry
		/// alone (FrameCoverage::countable). The walk over an image ends with its first slice seen.
		int unseenVolumeImage(const SharedImageSet& b, const SharedImageSet& x, const Progress* progress)
		{
			const Selection volumes = x.selection();
			for (int j = 0; j < x.size(); ++j)
			{
				if (!volumes.isSelected(j, Selection::EmptyIsAll))
					continue;
				const ImageDescriptor& d = x.get(j)->descriptor();
				std::atomic<bool> seen{false};
				bool cancelled = false;
				FrameCoverage::forEachRow(
					FrameCoverage::matrices(b, x, j), Eigen::Vector3i(d.width, d.height, d.slices), x.get(j)->extent(),
					[&](int, int, const int* counts) {
						if (!seen.load(std::memory_order_relaxed) && std::any_of(counts, counts + d.width, [](int c) { return c != 0; }))
							seen.store(true, std::memory_order_relaxed);
					},
					[&] { return seen.load(std::memory_order_relaxed) || (cancelled = progress && progress->wasCanceled()); });
				if (seen)
					continue;
				if (cancelled)
					return -2;
				return j;
			}
			return -1;
		}

		/// Drops the CPU copies of the volume images whose GPU copy is current for the length of a solve and
		/// brings them back, up to date, at its end, whatever the outcome: the solve writes the GPU copies
		/// only, so the CPU copies would sit there going stale, a whole volume of memory beside the passes'.
		class CpuCopiesSetAside
		{
		public:
			explicit CpuCopiesSetAside(SharedImageSet& volume)
			{
				for (int j = 0; j < volume.size(); ++j)
				{
					SharedImage* image = volume.get(j);
					if (image->hasMem() && image->isGlCurrent() && image->makeExclusive(Image::OpenGL))
						m_images.push_back(image);
				}
			}
			~CpuCopiesSetAside()
			{
				for (SharedImage* image : m_images)
					image->syncMem();
			}
			CpuCopiesSetAside(const CpuCopiesSetAside&) = delete;
			CpuCopiesSetAside& operator=(const CpuCopiesSetAside&) = delete;

		private:
			std::vector<SharedImage*> m_images;
		};
	}

	SharedImageSet* FDK::projectionsRead() const
	{
		return m_inOrder ? m_inOrder.get() : Solver::projectionsRead();
	}

	void FDK::prepareSolve()
	{
		m_inOrder.reset();
		m_turnProblem.clear();
		SharedImageSet* projections = m_residual ? m_residual->b() : nullptr;
		// Projections that the solve refuses before the turn are not copied: it reports why.
		if (!projections || !Utils::isConeBeamData(*projections) || !GeometryUtils::projectionFramesProblem(*projections).empty())
			return;
		try
		{
			m_inOrder = framesInOrder(*projections, m_turnProblem);
		}
		catch (const std::exception& e)
		{
			m_inOrder.reset();
			m_turnProblem = std::string("the frames could not be turned back: ") + e.what();
		}
	}

	void FDK::finishSolve()
	{
		m_inOrder.reset();
		m_turnProblem.clear();
	}

	Status FDK::solveImpl(Progress* progress)
	{
		const CBCTProjector* projector = projectorOf(m_residual);
		if (!projector || !m_residual->b() || !m_rampFilter)
		{
			LOG_ERROR(kFDKCategory, "Problem not suitable for FDK.");
			return Status::InvalidInput;
		}
		SharedImageSet& projections = *m_residual->b();
		SharedImageSet& x = problemView().currentSolution();
		if (!Utils::isConeBeamData(projections))
		{
			LOG_ERROR(kFDKCategory, "Input to FDK solver must have ConeBeamData type");
			return Status::InvalidInput;
		}
		const int count = detail::countSelectedFrames(&projections, Selection::EmptyIsAll);
		if (projections.size() == 0 || count == 0)
		{
			LOG_ERROR(kFDKCategory, "The projection set holds no selected frame to reconstruct from.");
			return Status::InvalidInput;
		}
		// A frame whose source lies on or behind its detector would be backprojected silently into nonsense.
		if (const std::string problem = GeometryUtils::projectionFramesProblem(projections); !problem.empty())
		{
			LOG_ERROR(kFDKCategory, "The projections cannot be reconstructed: " + problem + ".");
			return Status::InvalidInput;
		}
		// Frames turned a quarter turn (the rotation axis along their rows) are reconstructed from a copy
		// turned back (made by prepareSolve), so that the filter and the weights act across the axis; the
		// rest of the solve reads that copy, with a filter cache of its own (the cache's entries belong to the
		// set they filtered).
		if (!m_turnProblem.empty())
		{
			LOG_ERROR(kFDKCategory, "The projections cannot be reconstructed: " + m_turnProblem + ".");
			return Status::InvalidInput;
		}
		SharedImageSet* const inOrder = m_inOrder.get();
		SharedImageSet& b = inOrder ? *inOrder : projections;
		std::unique_ptr<LRUCacheMixin<ConvolutionFilter>> inOrderCache;
		if (inOrder)
			inOrderCache = std::make_unique<LRUCacheMixin<ConvolutionFilter>>(*inOrder, nullptr);
		LRUCacheMixin<ConvolutionFilter>& cache = inOrderCache ? *inOrderCache : *m_filterCache;
		const AdditionalWeights mode = additionalWeights.value();
		if (int(mode) < 0 || int(mode) > 3)
		{
			LOG_ERROR(kFDKCategory, "Unknown additional weights " + std::to_string(int(mode)) + "; expected 0 (None) to 3 (Parker+Wang).");
			return Status::InvalidInput;
		}
		// A volume outside every frame's view would be written as zeros as if reconstructed; where the
		// geometry tells, that is refused before any pass.
		if (FrameCoverage::countable(b, x))
		{
			const int unseen = unseenVolumeImage(b, x, progress);
			if (unseen == -2)
				return Status::Cancelled;
			if (unseen >= 0)
			{
				LOG_ERROR(kFDKCategory, "The volume cannot be reconstructed: no frame sees the volume" +
							  (x.size() > 1 ? " image " + std::to_string(unseen) : std::string()) +
							  " (it lies outside the view of every frame); check its placement and the geometry.");
				return Status::InvalidInput;
			}
		}
		if (!GL::hasCurrentContext())
		{
			LOG_ERROR(kFDKCategory, "FDK needs a current GL context: its weights and filter run on the GPU.");
			return Status::Failure;
		}

		const CosProjectionAngle cos(b);
		x.uploadGl();
		const CpuCopiesSetAside setAside(x);
		const Eigen::Vector2d spacing = isocentreSpacing(b);
		const double tau = spacing.x();
		const GlImage* kernel = spacing.minCoeff() > 0.0 ? m_rampFilter->buildKernel(tau, false, b.get(selectedFrames(b).front())->descriptor().width) : nullptr;
		if (!kernel)
		{
			LOG_ERROR(kFDKCategory, "Failed to construct filter kernel");
			return Status::Failure;
		}
		m_kernelImage = std::make_unique<SharedImage>(kernel->clone());
		cache.setKernel(m_kernelImage->gl());
		const ParkerWeights parker(b);
		const WangWeights wang(b);
		const FDKWeightLeaves leaves{cos, parker, wang};

		// Without redundancy weights every frame that sees a voxel adds 1: the normalisation is the count of
		// those frames, which the geometry gives without a backprojection. It is counted row by row after the
		// passes and divided into the volume's CPU copy, so no volume of weights is held (counting costs
		// little, so nothing is kept either).
		const bool counted = normalize.value() && mode == AdditionalWeights::None && normalisableByCount(b, x);
		const SharedImageSet* normalisation = nullptr;
		if (normalize.value() && !counted)
		{
			Status status = Status::Success;
			normalisation = normalisationWeights(*projector, b, x, leaves, progress, status);
			if (!normalisation)
			{
				if (status != Status::Cancelled)
					LOG_ERROR(kFDKCategory, "Failed to backproject constant function");
				return status;
			}
		}

		SelectionRestorer restorer(b);
		// The backprojection weighs each frame by the textbook distance weight times 1 / (spacing at the
		// isocentre)^2 (the projector's Distance weight): the factor π / N times that area gives the
		// attenuation itself, with the normalisation or without it.
		const double scale = std::numbers::pi * spacing.x() * spacing.y() / count;
		const CBCTProjector::WeighBackprojection weighing(projector, CBCTProjector::BackprojectionWeight::Distance);
		const Status status = subsetSize.value() < 1 ? wholeSetPass(b, cache, x, leaves, tau, scale, progress)
													 : subsetPasses(b, cache, x, leaves, tau, scale, progress);
		if (status != Status::Success)
			return status;
		if (counted)
		{
			const Progress::Task task(progress, 1, "Normalising...");
			if (const Status normalised = normaliseByCount(b, x, count, task); normalised != Status::Success)
			{
				if (normalised != Status::Cancelled)
					LOG_ERROR(kFDKCategory, "The reconstruction could not be normalised.");
				return normalised;
			}
		}
		if (normalisation && !FDKExpressions::normalize(x, *normalisation, count))
		{
			LOG_ERROR(kFDKCategory, "The reconstruction could not be normalised.");
			return Status::Failure;
		}
		return Status::Success;
	}

	namespace
	{
		/// What the backprojected weights depend on besides the projector's settings: the weights' mode, the
		/// selected frames and their projection matrices and detector sizes, the volume images' grids and
		/// placements. Empty when something else could change them unseen (masks, deformations, a curved
		/// detector's own values): such weights are not kept.
		std::vector<double> weightsKey(const SharedImageSet& b, const SharedImageSet& x, FDKAdditionalWeights mode)
		{
			if (b.mask(-1) || b.deformation(-1) || x.deformation(-1) || DetectorPropertiesDataComponent::get(b))
				return {};
			std::vector<double> key{double(int(mode)), double(b.size()), double(x.size())};
			for (int i : selectedFrames(b))
			{
				if (b.mask(i))
					return {};
				const Eigen::Matrix4d m = GeometryUtils::matrixGlToImageTopLeft(b, i);
				key.push_back(double(i));
				key.insert(key.end(), m.data(), m.data() + 16);
				key.push_back(double(b.get(i)->descriptor().width));
				key.push_back(double(b.get(i)->descriptor().height));
			}
			for (int j = 0; j < x.size(); ++j)
			{
				if (x.mask(j))
					return {};
				const Eigen::Matrix4d m = x.matrixToWorld(j);
				const ImageDescriptor& d = x.get(j)->descriptor();
				key.insert(key.end(), m.data(), m.data() + 16);
				key.insert(key.end(), {double(d.width), double(d.height), double(d.slices), d.spacing.x(), d.spacing.y(), d.spacing.z()});
			}
			return key;
		}
	}

	const SharedImageSet* FDK::normalisationWeights(const CBCTProjector& projector, const SharedImageSet& b, const SharedImageSet& x,
		const FDKWeightLeaves& leaves, Progress* progress, Status& status)
	{
		// The weights do not depend on the projections' values: repeated solves over one scan (and the
		// same projector settings) backproject them once.
		const std::vector<double> key = weightsKey(b, x, additionalWeights.value());
		auto settings = std::make_unique<Properties>();
		projector.configuration(settings.get());
		if (m_weights && !key.empty() && key == m_weightsKey && m_weightsProjector && *m_weightsProjector == *settings)
			return m_weights.get();
		m_weights.reset();
		m_weightsKey.clear();
		m_weightsProjector.reset();
		// Float whatever the volume's type: a count of frames times an integer volume's scale soon leaves its
		// range, and the saturated weights would inflate the normalised volume.
		std::unique_ptr<SharedImageSet> weights = detail::cloneContainer(x, PixelType::Float, x.get(0)->descriptor().channels);
		weights->uploadGl();
		FDKExpressions::fillZero(*weights);
		const std::shared_ptr<ImageMath::ExprBase> expression = FDKExpressions::weightsOnly(additionalWeights.value(), leaves);
		// Each frame that sees a voxel adds its weight once: the sum of the redundancy weights over the
		// voxel's rays, not weighted by the backprojection's distance factor, which would bend the result
		// towards the rim of the field of view.
		{
			const CBCTProjector::WeighBackprojection weighing(&projector, CBCTProjector::BackprojectionWeight::Coverage);
			// A backprojection of every frame: its batches move the bar and a cancel stops it between them.
			const CBCTProjector::ReportDraws reporting(&projector, progress);
			status = projector.applyAdjoint(*expression, b, *weights, nullptr);
		}
		if (status != Status::Success)
			return nullptr;
		m_weights = std::move(weights);
		m_weightsKey = key.empty() ? std::vector<double>{} : key;
		if (!key.empty())
			m_weightsProjector = std::move(settings);
		return m_weights.get();
	}

	Status FDK::wholeSetPass(SharedImageSet& b, LRUCacheMixin<ConvolutionFilter>& cache, SharedImageSet& x, const FDKWeightLeaves& leaves, double tau, double scale, Progress* progress)
	{
		const int frames = b.size();
		Progress::Task task(progress, frames, "Reconstructing...");
		task.displayUpdates = true;
		std::unique_ptr<SharedImageSet> copy;
		const SharedImageSet* source = weightingSource(b, copy);
		const std::shared_ptr<ImageMath::ExprBase> weighting =
			source ? FDKExpressions::weighting(additionalWeights.value(), tau, leaves, *source) : nullptr;
		if (!weighting)
			return Status::Failure;
		// The cached result is reused only for the same weighting: its mode and scale.
		std::ostringstream tag;
		tag.precision(17);
		tag << int(additionalWeights.value()) << " " << tau;
		DataList in(std::vector<Data*>{&b});
		DataList out;
		const Status filtered = cache.runCached(weighting.get(), tag.str(), in, out);
		SharedImageSet* F = out.getImage();
		if (filtered != Status::Success || !F)
		{
			if (filterCacheMaxCost.value() == 0)
				cache.clearCache();
			LOG_ERROR(kFDKCategory, "Filtering unsuccessful");
			return filtered != Status::Success ? filtered : Status::Failure;
		}
		if (task.wasCanceled())
		{
			if (filterCacheMaxCost.value() == 0)
				cache.clearCache();
			return Status::Cancelled;
		}
		const std::shared_ptr<ImageMath::ExprBase> input = FDKExpressions::scaled(scale, *F);
		// The backprojection of all frames in one call is most of the work: its batches move the bar.
		SubProgress draws(task, 0.0, 1.0);
		const CBCTProjector::ReportDraws reporting(projectorOf(m_residual), &draws);
		const Status status = m_residual->A()->applyAdjoint(*input, *F, x, nullptr);
		if (filterCacheMaxCost.value() == 0)
			cache.clearCache();
		task.displayUpdates = true;
		task.setCurrentStep(frames);
		return status;
	}

	Status FDK::filterInChunks(LRUCacheMixin<ConvolutionFilter>& cache, const ImageMath::ExprBase& weighting, SharedImageSet& b, SharedImageSet& P, const std::vector<int>& subset,
		const Progress::Task& task)
	{
		const Selection whole(subset);
		for (size_t first = 0; first < subset.size(); first += size_t(kFramesFilteredBetweenPolls))
		{
			if (task.wasCanceled())
				return Status::Cancelled;
			const size_t end = std::min(subset.size(), first + size_t(kFramesFilteredBetweenPolls));
			const Selection chunk(std::vector<int>(subset.begin() + std::ptrdiff_t(first), subset.begin() + std::ptrdiff_t(end)));
			{
				// The chunks are the subset's business: nobody watching the projections is told of them.
				SignalBlocker blocker(b.signalSelectionChanged);
				b.setSelection(chunk);
			}
			P.setSelection(chunk);
			const Status status = cache.apply(weighting, b, P, nullptr);
			{
				SignalBlocker blocker(b.signalSelectionChanged);
				b.setSelection(whole);
			}
			P.setSelection(whole);
			if (status != Status::Success)
				return status;
		}
		return Status::Success;
	}

	Status FDK::subsetPasses(SharedImageSet& b, LRUCacheMixin<ConvolutionFilter>& cache, SharedImageSet& x, const FDKWeightLeaves& leaves, double tau, double scale,
		Progress* progress)
	{
		const int frames = b.size();
		const int size = std::min(frames, subsetSize.value());
		const Selection saved = b.selection();
		Progress::Task task(progress, frames, "Reconstructing...");
		std::unique_ptr<SharedImageSet> copy;
		const SharedImageSet* source = weightingSource(b, copy);
		if (!source)
			return Status::Failure;
		detail::SparseSharedImageSet window;
		try
		{
			window = detail::createSparseSharedImageSetContainer(b, size, PixelType::Float, b.get(0)->descriptor().channels);
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kFDKCategory, std::string("The subset window could not be made: ") + e.what());
			return Status::Failure;
		}
		SharedImageSet& P = *window.container;
		const std::shared_ptr<ImageMath::ExprBase> update = FDKExpressions::accumulate(x, scale);
		const int subsets = (frames + size - 1) / size;
		task.setSteps(0, subsets);
		task.displayUpdates = true;
		MemoryManager* memory = memoryManagerOf(eventHandlers());
		// Every subset's backprojection needs the same work images (the volume's float copy, the partial sums
		// of its draws): made once for the solve, they are not zeroed and faulted in again per subset.
		const CBCTProjector::KeepWorkImages keepWorkImages(projectorOf(m_residual));
		int index = -1;
		for (int k = 0; k < subsets; ++k)
		{
			std::vector<int> subset;
			for (int j = 0; j < size; ++j)
			{
				++index;
				if (index >= frames)
					break;
				if (saved.isSelected(index, Selection::EmptyIsAll))
					subset.push_back(index);
			}
			if (subset.empty())
				continue;
			const Selection selection(subset);
			b.setSelection(selection);
			P.setSelection(selection);
			detail::updateSparseSharedImageSet(window);
			if (memory)
				memory->compute(x, EventHandler::Event{EventHandler::PreSubIteration, -1, -1}, nullptr, selection);
			const std::shared_ptr<ImageMath::ExprBase> weighting = FDKExpressions::weighting(additionalWeights.value(), tau, leaves, *source);
			// A subset's filtering is as long as its backprojection: it is done a few frames at a time, with
			// a look at the Cancel between, so that a cancel is not held up by a whole subset.
			Status status = filterInChunks(cache, *weighting, b, P, subset, task);
			if (status != Status::Success)
				return status;
			const auto input = ImageMath::Array<SharedImageSet>(&P).polyWrapper();
			{
				// Within subset k's share of the bar, its backprojection batches move it.
				SubProgress draws(task, double(k) / subsets, double(k + 1) / subsets);
				const CBCTProjector::ReportDraws reporting(projectorOf(m_residual), &draws);
				status = m_residual->A()->applyAdjoint(input, P, x, update.get());
			}
			if (status != Status::Success)
				return status;
			if (memory)
				memory->compute(x, EventHandler::Event{EventHandler::PostSubIteration, -1, -1}, nullptr, selection);
			{
				SignalBlocker blocker(b.signalSelectionChanged);
				b.setSelection(saved);
			}
			// Subset k is done: k + 1 of the subsets are behind.
			task.setCurrentStep(k + 1);
			if (task.wasCanceled())
				return Status::Cancelled;
		}
		return Status::Success;
	}
}
