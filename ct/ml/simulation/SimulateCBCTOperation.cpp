/*
 * Simulates a cone-beam CT scan of one reference image and puts the item's images on a cubic grid
 * around the scan centre. The scan yields one projection set, rescaled to 0 … 1, which then serves
 * every image: non-target images are rebuilt from it when reconstruction is on, the others are
 * resampled and optionally cut to the scanned region. Metal shadows, if wanted, are written into
 * the projections before the reconstruction reads them. New image sets are collected first and
 * handed to their elements at the very end, so an exception on the way leaves the elements with
 * their old sets.
 */
#include "ct/ml/simulation/SimulateCBCTOperation.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/SparseSharedImageSet.h"
#include "ct/imagemath/FanCropVolume.h"
#include "ct/ml/simulation/SimulateCBCTExpressions.h"
#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/Spline.h"
#include "host/lib/SplineLabelPainterAlgorithm.h"
#include "host/ml/DataElement.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		namespace SimulateExpr = SimulateCBCTExpressions;

		constexpr double kCropRadius = 0.9;

		/// Rescales a projection set in place to 0 … 1 (all 0 when its values are equal).
		void normalise(SharedImageSet& set)
		{
			// The range must be read before the assignment overwrites the set. With values from 2
			// to 6, lo is 2 and d is 4, so a 3 becomes 0.25.
			const Eigen::Vector2d range = SimulateExpr::setRange(set);
			const double lo = range[0];
			const double d = range[1] - range[0];
			ImageMath::Array<SharedImageSet>(&set).assign(SimulateExpr::minMaxNormalization(set, lo, d));
		}
	}

	SimulateCBCTOperation::SimulateCBCTOperation()
		: ML::Operation("SimulateCBCTOperation", ML::Operation::Everything)
		, m_resampler(std::make_unique<ML::ImageResampler>())
	{
	}

	SimulateCBCTOperation::SimulateCBCTOperation(SimulateCBCTOperation&& other) noexcept
		: ML::Operation(std::move(other))
		, p_reconSize(std::move(other.p_reconSize))
		, p_detSizeY(std::move(other.p_detSizeY))
		, p_offsetRot(std::move(other.p_offsetRot))
		, p_cropTarget(std::move(other.p_cropTarget))
		, p_reconstruct(std::move(other.p_reconstruct))
		, p_cropFan(std::move(other.p_cropFan))
		, p_numFrames(std::move(other.p_numFrames))
		, p_artifacts(std::move(other.p_artifacts))
		, m_resampler(std::move(other.m_resampler))
	{
	}

	SimulateCBCTOperation& SimulateCBCTOperation::operator=(SimulateCBCTOperation&& other) noexcept
	{
		if (this == &other)
			return *this;
		ML::Operation::operator=(std::move(other));
		p_reconSize = std::move(other.p_reconSize);
		p_detSizeY = std::move(other.p_detSizeY);
		p_offsetRot = std::move(other.p_offsetRot);
		p_cropTarget = std::move(other.p_cropTarget);
		p_reconstruct = std::move(other.p_reconstruct);
		p_cropFan = std::move(other.p_cropFan);
		p_numFrames = std::move(other.p_numFrames);
		p_artifacts = std::move(other.p_artifacts);
		m_resampler = std::move(other.m_resampler);
		return *this;
	}

	SimulateCBCTOperation::~SimulateCBCTOperation()
	{
		m_resampler.reset();
	}

	// The result bounds one edge of the cube, not its voxel count. With a 64-bit size_t the cube
	// root of 2^61 gives 1321122, well below INT_MAX, so the memory size is the tighter limit
	// there.
	long long SimulateCBCTOperation::maxGridVoxels()
	{
		// An axis length is an int, and the voxel count of a volume of 8-byte pixels must fit a size_t.
		const double bySize = std::cbrt(double(std::numeric_limits<size_t>::max() / 8));
		return std::min<long long>(INT_MAX, (long long)bySize);
	}

	void SimulateCBCTOperation::process(ML::DataItem& item)
	{
		// 1. The elements.
		const ML::KeypointsElement* keypoints = nullptr;
		std::vector<std::pair<std::string, ML::ImageElement*>> images;
		for (const auto& [name, element] : item.elements())
		{
			if (!isActiveField(name))
				continue;
			if (auto* points = dynamic_cast<const ML::KeypointsElement*>(element.get()))
			{
				// A second active key-point element is refused even if it is empty, because the
				// choice of scan centre would be ambiguous.
				if (keypoints)
					throwOperationError("Invalid number of input keypoints elements, expected 1 only");
				keypoints = points;
			}
			else if (auto* image = dynamic_cast<ML::ImageElement*>(element.get()))
			{
				if (image->batchSize() != 1)
					throwOperationError("Invalid input image batch size, expected 1 only");
				images.emplace_back(name, image);
			}
		}
		// 2.
		if (images.empty())
			throwOperationError("No input image element found");

		// 3. The reference, kept alive whatever happens to its element.
		std::stable_sort(images.begin(), images.end(),
						 [](const auto& a, const auto& b) { return int(a.second->sis()->modality()) < int(b.second->sis()->modality()); });
		// The lowest modality value wins and the stable sort keeps the item's order among equals:
		// values 2, 0, 0 make the second image the reference. Targets take part in this choice
		// too.
		const std::shared_ptr<SharedImageSet> reference = images.front().second->sis();
		if (reference->size() != 1)
			throwOperationError("Invalid number of input images, expected 1 only");
		SharedImage& referenceImage = *reference->get(-1);

		// 4. The scan centre.
		Eigen::Vector3d centre = reference->matrixToWorld().block<3, 1>(0, 3);
		// An element without a batch or content is no error; the centre then stays at the
		// translation of the reference's world matrix. Content that is present must hold exactly
		// one point.
		if (keypoints && keypoints->batchSize() != 0 && keypoints->content())
		{
			const ML::KeypointSet& set = *keypoints->content();
			if (keypoints->batchSize() != 1)
				throwOperationError("Invalid number of keypoints elements, expected 1 only");
			if (set.frames()[0].size() != 1)
				throwOperationError("Invalid number of keypoints channels, expected 1 only");
			if (set.frames()[0][0].size() != 1)
				throwOperationError("Invalid number of keypoints, expected 1 only");
			centre = set.frames()[0][0][0];
		}

		// 7 (first, so that a grid that cannot be made fails before the scan): the grid.
		const double spacing = referenceImage.descriptor().spacing.minCoeff();
		// The finest spacing of the reference is used on all three axes. Rounding up keeps the
		// cube at least as large as asked: 250 at a spacing of 0.7 is 357.14, so 358 voxels.
		const double edge = std::ceil(p_reconSize.value() / spacing);
		// Written as a negated comparison so that NaN is refused as well; a spacing of 0 gives
		// infinity and fails the upper bound. The cast to int below relies on this check.
		if (!(edge >= 1.0) || edge > double(maxGridVoxels()))
			throwOperationError("Invalid reconstruction grid size");
		const int n = int(edge);
		ImageDescriptor gridDescriptor(PixelType::Float, n, n, n, 1);
		gridDescriptor.setSpacing(Eigen::Vector3d::Constant(spacing), true);
		// Only the centre enters the grid's pose. Its axes stay parallel to the world axes,
		// whatever the tilt of the reference or the scan rotation.
		Eigen::Matrix4d gridToWorld = Eigen::Matrix4d::Identity();
		gridToWorld.block<3, 1>(0, 3) = centre;
		const ImageDescriptorWorld grid(gridDescriptor, gridToWorld);

		// 5. The scan.
		ConeBeamSimulation simulation(referenceImage, nullptr);
		simulation.p_projType = ConeBeamSimulation::Projection::LogConverted;
		simulation.p_geometryPreset = ConeBeamSimulation::GeometryPreset::FullScan;
		// Without reconstruction no volume is computed from the pixel values, so a tiny detector
		// saves projection work; the number of frames stays the same.
		const int detectorPixels = p_reconstruct.value() ? 512 : 10;
		simulation.p_width = detectorPixels;
		simulation.p_height = detectorPixels;
		simulation.p_frames = p_numFrames.value();
		{
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			pose.block<3, 3>(0, 0) = Pose::eulerToMat(p_offsetRot.value());
			pose.block<3, 1>(0, 3) = centre;
			// The pose leads from the scan's frame to the world, and its inverse takes the scan
			// centre to the origin. Passing the pose itself would move the scan the wrong way.
			simulation.geometry().setIsoMatrix(pose.inverse());
			simulation.geometry().m_pars[ConeBeamGeometry::DetSizeY] = p_detSizeY.value();
		}
		simulation.compute();
		std::unique_ptr<SharedImageSet> projections = simulation.takeOutput().extractFirstImage(Data::AnyKind, Data::AnyModality);
		if (!projections || projections->empty())
			throwOperationError("Failed to compute cone beam simulation");
		SharedImageSet& X = *projections;

		// 6.
		normalise(X);

		// 8. Every replacement is made first; the item changes only once all of them are there.
		std::vector<std::pair<ML::ImageElement*, std::shared_ptr<SharedImageSet>>> replacements;
		// The grid grows with the cube of its edge: 358 voxels per axis in float already take
		// about 184 MB. Running out of memory anywhere in the loop is therefore reported as an
		// operation error.
		try
		{
			for (const auto& [name, element] : images)
			{
				// A target skipped here keeps its old set and grid, while the non-target images
				// move to the new grid.
				if (!p_cropTarget.value() && element->isTarget())
					continue;
				SharedImageSet& P = *element->sis();
				// Targets are resampled even when reconstruction is on, since they have to keep
				// their own content; the reconstruction would give them the reference's.
				if (!p_reconstruct.value() || element->isTarget())
				{
					ImageDescriptorWorld target = grid;
					// The grid is described as float, but the resampled set takes the element's
					// own pixel type, so an integer label map stays an integer image.
					target.pixelType = P.get(-1)->descriptor().pixelType;
					std::unique_ptr<SharedImageSet> T = ML::ImageResampler::resample(P, {target}, false);
					if (!T || T->empty())
						throwOperationError("Failed to resample image");
					if (p_cropFan.value())
					{
						if (cropVolumeToFan(*T, X, CropFanMode::BOTH, kCropRadius) != FanCropResult::Cropped)
							throwOperationError("Failed to crop the volume to the scanned fan");
					}
					else if (p_reconstruct.value())
					{
						// Reached only by targets, as other images are reconstructed in this mode.
						// Back-projecting a constant 1 gives a positive sum where rays pass;
						// voxels with a sum of 0 were not seen by the scan and are cleared.
						const GlCBCTProjector projector(*T, X);
						std::unique_ptr<SharedImageSet> coverage = T->clone();
						if (projector.applyAdjoint(ImageMath::Scalar<double>(1.0).polyWrapper(), X, *coverage, nullptr) != Status::Success)
							throwOperationError("Failed to compute the scan coverage");
						SharedImage& t = *T->get(-1);
						ImageMath::Array<SharedImage>(&t).assign(SimulateExpr::coverageMask(*coverage->get(-1), t));
					}
					replacements.emplace_back(element, std::shared_ptr<SharedImageSet>(std::move(T)));
					continue;
				}

				// The reconstruction of the reference's scan on the grid.
				std::unique_ptr<SharedImageSet> S = P.clone(1);
				S->add(MemImage::create(grid.descriptor()));
				S->get(0)->setMatrixToWorld(grid.matrixToWorld());
				// Has to come before the reconstruction, which reads X: the shadows turn into
				// artifacts only by being reconstructed.
				if (p_artifacts.value())
					addMetalShadows(X, *S, grid);
				ReconstructionAlgorithm reconstruction(X, S.get());
				reconstruction.p_problem = std::string("LeastSquaresProblem");
				reconstruction.p_solver = std::string("FDK");
				reconstruction.compute();
				if (reconstruction.status() != 0)
					throwOperationError("Failed to run CT reconstruction");
				// A run that reports success without a volume is a failure too.
				std::unique_ptr<SharedImageSet> V = reconstruction.takeOutput().extractFirstImage(Data::AnyKind, Data::AnyModality);
				if (!V || V->empty())
					throwOperationError("Failed to run CT reconstruction");
				if (p_cropFan.value() && cropVolumeToFan(*V, X, CropFanMode::BOTH, kCropRadius) != FanCropResult::Cropped)
					throwOperationError("Failed to crop the volume to the scanned fan");
				// The values come from the reference's scan, whichever element V is going to
				// replace, so the components are taken from the reference as well.
				V->components().assign(reference->components());
				replacements.emplace_back(element, std::shared_ptr<SharedImageSet>(std::move(V)));
			}
		}
		catch (const std::bad_alloc&)
		{
			throwOperationError("Failed to allocate the reconstruction grid");
		}

		// 9.
		for (auto& [element, set] : replacements)
			element->setSis(std::move(set));
	}

	// Draws three points and a radius, paints a spline through the volume's grid, projects it with
	// the scan's geometry and amplifies the projections where the metal is thick. The projections
	// are changed in place and must already be scaled to 0 … 1.
	void SimulateCBCTOperation::addMetalShadows(SharedImageSet& projections, const SharedImageSet& volume, const ImageDescriptorWorld& grid)
	{
		Random::Generator& random = randomGenerator();
		// Points are drawn around the grid's origin and then moved to the world: a size of 250
		// gives coordinates from −125 to 125, and a centre at x = 10 turns −125 into −115.
		const double half = 0.5 * p_reconSize.value();
		std::vector<Eigen::Vector3d> points;
		for (int k = 0; k < 3; ++k)
		{
			Eigen::Vector3d p;
			for (int j = 0; j < 3; ++j)
				p[j] = random.getUniformReal<double>(-half, half);
			points.push_back((grid.matrixToWorld() * p.homogeneous()).head<3>());
		}
		const double radius = random.getUniformReal<double>(0.0, 5.0);
		// All ten random numbers are drawn before this test, so the log level does not alter the
		// random sequence.
		if (Log::isAccepted(1, "ML." + logDomain()))
		{
			std::ostringstream text;
			// Seventeen significant digits let a double be read back from the text exactly.
			text.precision(17);
			text << "Metal spline points:";
			for (const Eigen::Vector3d& p : points)
				text << ' ' << p.x() << ' ' << p.y() << ' ' << p.z();
			text << "; radius: " << radius;
			LOG_DEBUG("ML." + logDomain(), text.str());
		}

		SplineLabelPainterAlgorithm painter(&volume, Spline(points), radius, 0.0);
		painter.compute();
		std::unique_ptr<SharedImageSet> metal = painter.takeOutput().extractFirstImage(Data::AnyKind, Data::AnyModality);
		if (!metal || metal->empty())
			throwOperationError("Failed to create metal volume");

		// The metal gets a float set of its own, because the gain below still needs the original
		// projection values.
		std::unique_ptr<SharedImageSet> M = detail::cloneContainer(projections, PixelType::Float, 0);
		{
			const GlCBCTProjector projector(*metal, *M);
			if (projector.apply(ImageMath::Array<const SharedImageSet>(metal.get()).polyWrapper(), *metal, *M, nullptr) != Status::Success)
				throwOperationError("Failed to project metal volume");
		}
		// Makes the threshold relative to the thickest metal path: with values from 0 to 8, only
		// those above 4 cast a shadow. If no ray meets metal, all values become 0 and the
		// projections stay unchanged.
		normalise(*M);
		// A projection of 0.4 under metal of 0.8 becomes 0.8 · 1.3 = 1.04, and under metal of 0.5
		// it stays 0.4. Results can thus exceed 1, up to 3, and are not rescaled afterwards.
		ImageMath::Array<SharedImageSet>(&projections).assign(SimulateExpr::metalShadow(projections, *M));
	}
}
