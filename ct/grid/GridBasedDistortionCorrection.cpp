#include "ct/grid/GridBasedDistortionCorrection.h"

#include "ct/imagemath/GridCorrectionExpressions.h"

#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/lib/BasicImageProcessing.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/DataList.h"
#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/ImageInpaintingAlgorithm.h"
#include "host/lib/ImageResamplingAlgorithm.h"
#include "host/lib/MaskFluoroImageAlgorithm.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/SubProgress.h"
#include "host/lib/Tensor.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace Ostrelan::CT
{
	const double GridBasedDistortionCorrection::m_paddingFactor = 0.8;
	const int GridBasedDistortionCorrection::m_resampledSize = 1024;
	const int GridBasedDistortionCorrection::m_minBeadRadiusPxOnResampled = 2;
	const int GridBasedDistortionCorrection::m_maxBeadRadiusPxOnResampled = 15;
	const int GridBasedDistortionCorrection::m_minBeadsPerFullRow = 3;
	const int GridBasedDistortionCorrection::m_maxBeadsPerFullRow = 20;

	GridBasedDistortionCorrection::GridBasedDistortionCorrection(SharedImageSet& projections)
		: m_projections(&projections)
	{
		p_beadDetectionMode.setParamType(PropertiesDetail::TypeChoice);
		p_beadDetectionMode.setAttribute("values", "HoughTransform,MorphologicalClosing,None");
		p_maxRelativeDistortion.setAttribute("description", "The largest distance taken between a bead and its grid node, in grid spacings; above 0.");
		registerAction("detectGrid", "Detect grid", &GridBasedDistortionCorrection::detectGrid);
		registerAction("addMissingDetections", "Add missing detections", &GridBasedDistortionCorrection::addMissingDetections);
		// Resampling every frame here would make opening a panel on a long scan cost minutes and gigabytes;
		// the frames are made by the first step that needs them.
		if (m_projections->empty())
			Log::log(Log::ERROR, "", "Need at least one projection");
		else
			m_resamplingPending = true;
	}

	GridBasedDistortionCorrection::~GridBasedDistortionCorrection() = default;

	bool GridBasedDistortionCorrection::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		SharedImageSet* set = data.getImage(Data::AnyKind, Data::XRay);
		if (!set)
			return false;
		if (out)
			*out = new GridBasedDistortionCorrection(*set);
		return true;
	}

	OwningDataList GridBasedDistortionCorrection::takeOutput()
	{
		OwningDataList list;
		if (!p_debugMode.value())
			return list;
		// Sets that were never made (or were handed over before) are skipped.
		for (std::unique_ptr<SharedImageSet>* set : {&m_beadImage, &m_radonTransforms, &m_inpaintingMask})
			if (*set)
				list.add(std::move(*set));
		return list;
	}

	void GridBasedDistortionCorrection::setBeadsCenters(BeadLists beads)
	{
		m_beadCenters = std::move(beads);
		signalBeadsChanged.emitSignal();
	}

	std::pair<Tensor<1>*, Tensor<1>*> GridBasedDistortionCorrection::radonTransformPrincipalIntensity() const
	{
		return {m_radonTransformPrincipalIntensity.first.get(), m_radonTransformPrincipalIntensity.second.get()};
	}

	SharedImageSet* GridBasedDistortionCorrection::resampledProjections()
	{
		ensureResampledProjections();
		return m_resampledProjections.get();
	}

	bool GridBasedDistortionCorrection::ensureResampledProjections()
	{
		// A set installed from outside is taken as it is. A cancelled resampling keeps nothing and is
		// still to be made by the next step.
		if (m_resamplingPending && !m_resampledProjections && prepareResampledProjections() == Cancelled)
			return false;
		m_resamplingPending = false;
		return m_resampledProjections != nullptr;
	}

	bool GridBasedDistortionCorrection::missingResampledProjections(const char* step)
	{
		if (ensureResampledProjections())
			return false;
		if (cancelRequested())
			return true;
		Log::log(Log::ERROR, "", std::string(step) + ": no resampled projections (no projections, or the resampling failed)");
		return true;
	}

	bool GridBasedDistortionCorrection::cancelRequested() const
	{
		return progress() && progress()->wasCanceled();
	}

	bool GridBasedDistortionCorrection::isInsideCropRadius(const Eigen::Vector2d& world, int frame)
	{
		if (!ensureResampledProjections() || frame < 0 || frame >= m_resampledProjections->size())
			return false;
		const Eigen::Vector4d t =
			m_resampledProjections->get(frame)->worldToTextureMatrix() * Eigen::Vector4d(world.x(), world.y(), 0.0, 1.0);
		return (Eigen::Vector2d(t.x(), t.y()) - Eigen::Vector2d(0.5, 0.5)).norm() <= 0.4;
	}

	namespace
	{
		/// The 2-D affine part (x and y rows and columns, and the translation) of a 4 × 4 placement.
		Eigen::Matrix3d affine2d(const Eigen::Matrix4d& m)
		{
			Eigen::Matrix3d a = Eigen::Matrix3d::Identity();
			a.block<2, 2>(0, 0) = m.block<2, 2>(0, 0);
			a.block<2, 1>(0, 2) = m.block<2, 1>(0, 3);
			return a;
		}

		/// Mirrors the frame's pixels left to right and flags its CPU copy as changed.
		bool flipPixels(SharedImage& image)
		{
			MemImage* mem = image.mem();
			if (!mem || !ImageProcessing::computeFlipped(*mem, 0))
				return false;
			image.setDirtyMem();
			return true;
		}
	}

	void GridBasedDistortionCorrection::flipProjection(int frame)
	{
		if (frame < 0 || frame >= m_projections->size())
		{
			Log::log(Log::ERROR, "", "Invalid index " + std::to_string(frame) + " provided to flipProjection");
			return;
		}
		SharedImage& projection = *m_projections->get(frame);
		if (!flipPixels(projection))
		{
			Log::log(Log::ERROR, "", "Failed to flip projection " + std::to_string(frame));
			return;
		}

		if (m_beadCenters && frame < int(m_beadCenters->size()))
		{
			const int width = projection.descriptor().width;
			for (BeadDetection& d : (*m_beadCenters)[size_t(frame)])
			{
				Eigen::Vector3d p = projection.worldToPixel(Eigen::Vector3d(d.center.x(), d.center.y(), 0.0));
				p.x() = double(width - 1) - p.x();
				p.z() = 0.0;
				d.center = projection.pixelToWorld(p).head<2>();
			}
		}
		signalBeadsChanged.emitSignal();

		// Everything derived from the frame is mirrored about the projection frame's vertical centre line.
		// Resampled frames still to be made will be made from the mirrored projection, which gives the same
		// content in the world.
		const Eigen::Matrix4d q = projection.matrixToWorld();
		const Eigen::Matrix4d qInverse = projection.matrix();
		if (frame < int(m_latticeToBeads.size()) && m_latticeToBeads[size_t(frame)])
		{
			const Eigen::Matrix3d mirror = Eigen::Vector3d(-1.0, 1.0, 1.0).asDiagonal();
			m_latticeToBeads[size_t(frame)] = affine2d(q) * mirror * affine2d(qInverse) * *m_latticeToBeads[size_t(frame)];
		}

		const Eigen::Matrix4d mirror4 = Eigen::Vector4d(-1.0, 1.0, 1.0, 1.0).asDiagonal();
		for (std::unique_ptr<SharedImageSet>* set : {&m_resampledProjections, &m_beadImage, &m_radonTransforms})
		{
			if (!*set || frame >= (*set)->size())
				continue;
			SharedImage& derived = *(*set)->get(frame);
			if (!flipPixels(derived))
			{
				Log::log(Log::ERROR, "", "Failed to flip a derived frame of projection " + std::to_string(frame));
				continue;
			}
			// The pixels were mirrored about the frame's own centre; the frame's placement is mirrored about
			// the projection's centre line and its x axis turned back, so that its content in the world is
			// the mirror image of the old content, as the projection's is.
			derived.setMatrixToWorld(q * mirror4 * qInverse * derived.matrixToWorld() * mirror4);
		}
		signalLatticeChanged.emitSignal();
	}

	namespace
	{
		/// The first image set of an algorithm's output, or null.
		std::unique_ptr<SharedImageSet> firstImageSet(Algorithm& algorithm)
		{
			return algorithm.takeOutput().extractFirstImage();
		}

		void syncAll(SharedImageSet* set)
		{
			if (!set)
				return;
			for (int i = 0; i < set->size(); ++i)
				set->get(i)->syncGl();
		}
	}

	void GridBasedDistortionCorrection::configure(const Properties* properties)
	{
		if (!properties)
			return;
		const double before = p_maxRelativeDistortion.value();
		Algorithm::configure(properties);
		// The tolerance is a distance in lattice periods: one that is not a positive number leaves no pixel
		// near a node, and NaN ends minutes later in a closing of size 0.
		const double given = p_maxRelativeDistortion.value();
		if (!(std::isfinite(given) && given > 0.0))
		{
			LOG_ERROR("", "maxRelativeDistortion must be a finite number above 0, not " << given << "; it stays " << before);
			p_maxRelativeDistortion = before;
		}
	}

	bool GridBasedDistortionCorrection::unusableProjections() const
	{
		const int n = m_projections->size();
		if (n == 0)
			return false;
		const auto sizeText = [](const Eigen::Vector3i& d) {
			return std::to_string(d.x()) + " x " + std::to_string(d.y()) + " x " + std::to_string(d.z());
		};
		const Eigen::Vector3i first = m_projections->get(0)->dimensions();
		for (int k = 1; k < n; ++k)
			if (const Eigen::Vector3i d = m_projections->get(k)->dimensions(); d != first)
			{
				LOG_ERROR("", "Grid correction: frame " << k << " is " << sizeText(d) << " pixels but frame 0 is " << sizeText(first));
				return true;
			}
		for (int k = 0; k < n; ++k)
		{
			const MemImage* mem = m_projections->get(k)->mem();
			if (!mem)
			{
				LOG_ERROR("", "Grid correction: frame " << k << " has no pixels to read");
				return true;
			}
			const size_t values = mem->size();
			size_t notFinite = 0;
			double low = std::numeric_limits<double>::infinity(), high = -low;
			for (size_t i = 0; i < values; ++i)
			{
				const double v = mem->valueDouble(i);
				if (!std::isfinite(v))
				{
					++notFinite;
					continue;
				}
				low = std::min(low, v);
				high = std::max(high, v);
			}
			if (notFinite > 0)
			{
				LOG_ERROR("", "Grid correction: frame " << k << " holds " << notFinite << " of " << values
														 << " values that are not finite numbers");
				return true;
			}
			if (values > 0 && low == high)
			{
				LOG_ERROR("", "Grid correction: frame " << k << " holds the one value " << low
														 << " everywhere; there is no bead grid to find");
				return true;
			}
		}
		return false;
	}

	Algorithm::Status GridBasedDistortionCorrection::prepareResampledProjections()
	{
		// Field detection, resampling and filling each take one step per frame.
		const int n = m_projections->size();
		Progress::Task task(progress(), 3 * n, "Grid correction: resampling frames");
		task.displayUpdates = true;
		BasicImageProcessing prepare(*m_projections);
		prepare.p_mode = BasicImageProcessing::PassThrough;
		prepare.setCreateNew(false);
		prepare.compute();

		// The set may have been emptied since construction.
		if (m_projections->empty())
		{
			Log::log(Log::ERROR, "", "Need at least one projection");
			return Error;
		}

		const SharedImage& first = *m_projections->get(0);
		const Eigen::Vector3d defaultCentre = first.matrixToWorld().block<3, 1>(0, 3);
		const ImageDescriptor& firstDescriptor = first.descriptor();
		const double defaultRadius = 0.5 * std::min(firstDescriptor.spacing.x() * firstDescriptor.width,
													firstDescriptor.spacing.y() * firstDescriptor.height);

		std::vector<ImageDescriptorWorld> targets;
		for (int k = 0; k < m_projections->size(); ++k)
		{
			if (task.wasCanceled())
				return Cancelled;
			Eigen::Vector3d centre = defaultCentre;
			double radius = defaultRadius;

			std::unique_ptr<SharedImageSet> copy = m_projections->clone(SharedImageSet::WithoutImages);
			std::shared_ptr<SharedImage> frame = m_projections->get(k)->clone();
			frame->setMask(nullptr);
			copy->add(frame);
			copy->setMask(nullptr, 0);

			const Eigen::Vector3d spacing = frame->descriptor().spacing;
			const double s = std::min(spacing.x(), spacing.y());
			if (!(spacing.x() == spacing.y()))
			{
				Log::log(Log::WARNING, "", "Spacing is not isotropic, resampling to isotropic spacing");
				ImageResamplingAlgorithm isotropic(copy.get());
				isotropic.p_resamplingMode = ImageResamplingAlgorithm::TargetSpacing;
				isotropic.p_targetSpacing = Eigen::Vector3d(s, s, spacing.z());
				// The first half of the frame's step of the field detection.
				if (computeWithin(isotropic, task, double(k) / task.numSteps(), (k + 0.5) / task.numSteps()) == Cancelled)
					return Cancelled;
				if (std::unique_ptr<SharedImageSet> resampled = firstImageSet(isotropic); resampled && !resampled->empty())
					copy = std::move(resampled);
			}

			MaskFluoroImageAlgorithm field(copy.get());
			field.p_shape = 1;
			field.compute();
			SharedImage& fieldFrame = *copy->get(0);
			const std::shared_ptr<Mask> mask = fieldFrame.mask();
			if (!mask)
				Log::log(Log::ERROR, "", "MaskFluoroAlgorithm failed");
			else if (const auto* crop = dynamic_cast<const CroppingMask*>(mask.get()); !crop)
				Log::log(Log::ERROR, "", "Mask is not a croppingMask");
			else
			{
				const auto [low, high] = crop->border();
				const int w = fieldFrame.descriptor().width, h = fieldFrame.descriptor().height;
				const Eigen::Vector3d centrePixel(double(w + low.x() - high.x() - 1) / 2.0,
												  double(h + low.y() - high.y() - 1) / 2.0, 0.0);
				centre = fieldFrame.pixelToWorld(centrePixel);
				radius = double(std::min(w - low.x() - high.x() - 1, h - low.y() - high.y() - 1) / 2) * s;
			}

			ImageDescriptor d(PixelType::Float, m_resampledSize, m_resampledSize, 1, 1);
			const double targetSpacing = 2.0 / m_paddingFactor * radius / double(m_resampledSize);
			d.setSpacing(Eigen::Vector3d(targetSpacing, targetSpacing, 1.0), true);
			Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
			toWorld.block<3, 1>(0, 3) = centre;
			targets.emplace_back(d, toWorld);
			task.incrementStep();
		}

		// The resampling keeps the pixel type of its input: frames of another type are resampled from a float
		// copy, so that every resampled frame is a float frame.
		SharedImageSet* source = m_projections;
		std::unique_ptr<SharedImageSet> floatCopy;
		const bool allFloat = [&] {
			for (int k = 0; k < m_projections->size(); ++k)
				if (m_projections->get(k)->descriptor().pixelType != PixelType::Float)
					return false;
			return true;
		}();
		if (!allFloat)
		{
			BasicImageProcessing toFloat(*m_projections);
			toFloat.p_mode = BasicImageProcessing::FloatCopy;
			toFloat.setCreateNew(true);
			toFloat.compute();
			floatCopy = firstImageSet(toFloat);
			if (floatCopy)
				source = floatCopy.get();
		}

		// One frame at a time, so that a cancel is seen between frames.
		std::unique_ptr<SharedImageSet> resampled = source->clone(SharedImageSet::WithoutImages);
		for (int k = 0; k < source->size(); ++k)
		{
			if (task.wasCanceled())
				return Cancelled;
			SharedImageSet one(source->getShared(k));
			ImageResamplingAlgorithm resampling(&one);
			resampling.p_resamplingMode = ImageResamplingAlgorithm::TargetDescriptors;
			resampling.setTargetDescriptors({targets[size_t(k)]});
			const double current = task.currentStep();
			if (computeWithin(resampling, task, current / task.numSteps(), (current + 1) / task.numSteps()) == Cancelled)
				return Cancelled;
			std::unique_ptr<SharedImageSet> frame = firstImageSet(resampling);
			if (!frame || frame->size() != 1)
				break;
			resampled->add(frame->getShared(0));
			task.incrementStep();
		}
		if (resampled->size() != m_projections->size())
		{
			Log::log(Log::ERROR, "", "Failed to resample projections");
			return Error;
		}

		syncAll(m_projections);
		syncAll(resampled.get());

		GridCorrectionExpressions::multiplyByCropDisc(*resampled);

		for (int k = 0; k < resampled->size(); ++k)
		{
			if (task.wasCanceled())
				return Cancelled;
			const std::shared_ptr<SharedImage> frame = resampled->getShared(k);
			frame->setMask(GridCorrectionExpressions::makeCropCircleMask(*frame));
			SharedImageSet one(frame);
			ImageInpaintingAlgorithm inpainting(&one);
			inpainting.p_radius = 2;
			inpainting.p_smoothingPasses = 15;
			inpainting.p_invertMask = false;
			inpainting.compute();
			frame->setMask(nullptr);
			task.incrementStep();
		}

		syncAll(m_projections);
		syncAll(resampled.get());
		m_resampledProjections = std::move(resampled);
		return Success;
	}
}
