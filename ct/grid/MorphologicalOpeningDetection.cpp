#include "ct/grid/GridBasedDistortionCorrectionUtils.h"
#include "ct/imagemath/OpeningDetectorExpressions.h"

#include "host/core/LogAndRefuse.h"
#include "host/gl/GlHistogram.h"
#include "host/lib/ConnectedComponentsAlgorithm.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/MorphologicalOperationsAlgorithm.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Dense>

#include <cmath>
#include <map>
#include <memory>
#include <numbers>

namespace Ostrelan::CT::GridBasedDistortionCorrectionUtils
{
	namespace
	{
		namespace OpeningExpr = OpeningDetectorExpressions;

		const char* const kMorphologicalOpeningDetectionCategory = "";
		constexpr int kHistogramBins = 128;
		/// The share of the background histogram below the threshold.
		constexpr double kBackgroundShare = 0.9;

		using Result = std::optional<std::vector<BeadDetection>>;

		Result refuse(const std::string& message)
		{
			Log::log(Log::ERROR, kMorphologicalOpeningDetectionCategory, message);
			return std::nullopt;
		}

		struct NodeOrder
		{
			bool operator()(const Eigen::Vector2i& a, const Eigen::Vector2i& b) const
			{
				return a.x() != b.x() ? a.x() < b.x() : a.y() < b.y();
			}
		};

		/// Lattice coordinates of a pixel position: P⁻¹ · (x, y, 1), dehomogenised.
		Eigen::Vector2d toLattice(const Eigen::Matrix3d& pixelToLattice, double x, double y)
		{
			const Eigen::Vector3d l = pixelToLattice * Eigen::Vector3d(x, y, 1.0);
			return l.head<2>() / l.z();
		}

		/// The lattice mask: 1 where the pixel lies closer than maxDistance to its nearest node.
		void fillLatticeMask(TypedImage<uint8_t>& mask, const Eigen::Matrix3d& pixelToLattice, double maxDistance)
		{
			const ImageDescriptor& d = mask.descriptor();
			uint8_t* m = mask.pointer();
			for (size_t k = 0; k < d.pixelCount(); ++k)
			{
				const Eigen::Vector4i p = d.coord(k);
				const Eigen::Vector2d l = toLattice(pixelToLattice, p.x(), p.y());
				const double distance = (l - l.array().round().matrix()).norm();
				m[k] = maxDistance > distance ? 1 : 0;
			}
		}

		/// The centre of the first bin at which the cumulative count exceeds 90 % of the total; 0 when none.
		double thresholdFromHistogram(const std::vector<float>& h, double imax)
		{
			float total = 0.0f;
			for (float v : h)
				total += v;
			double cumulative = 0.0;
			for (size_t i = 0; i < h.size(); ++i)
			{
				cumulative += h[i];
				if (cumulative > kBackgroundShare * total)
					return (double(i) + 0.5) * imax / double(h.size());
			}
			return 0.0;
		}
	}

	Result morphologicalOpeningDetectPoints(SharedImage& image, double maxDistance, const Eigen::Matrix3d& latticeToWorld)
	{
		// 1. Lattice geometry: A pixel → world (the frame's plane), P = A⁻¹·L lattice → pixel.
		const Eigen::Matrix4d w = image.descriptorWorld().pixelToWorldMatrix();
		Eigen::Matrix3d pixelToWorld;
		pixelToWorld << w(0, 0), w(0, 1), w(0, 3), w(1, 0), w(1, 1), w(1, 3), 0.0, 0.0, 1.0;
		const double detL = latticeToWorld.determinant(), detA = pixelToWorld.determinant();
		if (!latticeToWorld.allFinite() || !std::isfinite(detL) || detL == 0.0)
			return refuse("morphologicalOpeningDetectPoints: the lattice-to-world matrix is singular or not finite.");
		if (!pixelToWorld.allFinite() || !std::isfinite(detA) || detA == 0.0)
			return refuse("morphologicalOpeningDetectPoints: the frame's pixel-to-world matrix is singular or not finite.");
		const Eigen::Matrix3d pixelToLattice = latticeToWorld.inverse() * pixelToWorld;
		if (!pixelToLattice.allFinite())
			return refuse("morphologicalOpeningDetectPoints: the lattice-to-world matrix is singular or not finite.");

		// 2. The lattice mask, installed on the frame (it stays there).
		auto mask = std::make_shared<ExplicitMask>(image.dimensions(), uint8_t(1));
		image.setMask(mask);
		SharedImage* maskImage = mask->maskImage();
		maskImage->setSpacing(image.spacing(), image.descriptor().isMetric);
		maskImage->setMatrixToWorld(image.matrixToWorld());
		fillLatticeMask(*mask->maskImageTyped(), pixelToLattice, maxDistance);
		maskImage->setDirtyMem();
		maskImage->gl();

		OpeningExpr::Image frame(&image), maskLeaf(maskImage);
		const OpeningExpr::MaskImage maskBytes(maskImage);

		// 3.–6. The threshold from the background (the pixels away from every node).
		const double imax = OpeningExpr::imageMaximum(frame)[0];
		maskLeaf.assign(OpeningExpr::latticeMaskInversion(maskLeaf));
		GlHistogram histogram;
		histogram.setMinmaxIntensity(Eigen::Vector2d(0.0, std::isfinite(imax) ? std::max(imax, 0.0) : 0.0));
		histogram.setBinCount(kHistogramBins);
		const GlImage* gl = image.gl();
		if (!gl || !histogram.update(*gl, mask.get()))
			return refuse("morphologicalOpeningDetectPoints: the histogram of the background could not be computed.");
		const double threshold = thresholdFromHistogram(histogram.typedData(), imax);
		// An image without a positive value (all ≤ 0 or NaN) has no threshold either: a negative one would
		// make every pixel a candidate.
		if (!(threshold > 0.0) || !std::isfinite(threshold))
			return refuse("Failed to compute threshold");

		// 7.–8. Candidates: bright pixels near the nodes.
		maskLeaf.assign(OpeningExpr::latticeMaskInversion(maskLeaf));
		SharedImageSet candidates;
		candidates.add(std::shared_ptr<SharedImage>(image.clone()));
		SharedImage* candidateImage = candidates.get(0);
		OpeningExpr::Image candidate(candidateImage);
		candidate.assign(OpeningExpr::beadCandidates(frame, threshold));
		candidate.assign(OpeningExpr::maskProduct(candidate, maskBytes));

		// 9. Opening with a disc of radius 2: thin structures and specks go.
		MorphologicalOperationsAlgorithm opening(&candidates);
		opening.setOpSize(2);
		opening.setOpMode(MorphologicalOperationsAlgorithm::Opening);
		opening.setDistance(MorphologicalOperationsAlgorithm::Disc);
		opening.setInPlace(true);
		opening.compute();
		if (opening.status() != Algorithm::Success)
			return refuse("morphologicalOpeningDetectPoints: the opening of the bead candidates failed.");

		// 10. The frame keeps its values only on opened candidates near the nodes.
		frame.assign(frame * candidate);
		frame.assign(OpeningExpr::maskProduct(frame, maskBytes));

		// 11. Labelling.
		ConnectedComponentsAlgorithm labelling(&candidates);
		labelling.connectivity = 4;
		labelling.foreground = 1.0f;
		labelling.scanOrder = true;
		labelling.compute();
		std::unique_ptr<SharedImageSet> labelSet =
			labelling.status() == Algorithm::Success ? labelling.takeOutput().extractFirstImage() : nullptr;
		if (!labelSet || labelSet->size() < 1)
			return refuse("morphologicalOpeningDetectPoints: the labelling of the bead candidates failed.");
		SharedImage& labelImage = *labelSet->get(0);
		labelImage.syncGl();

		// 12.–14. One detection per component, the larger radius per node.
		const OpeningExpr::LabelImage labels(&labelImage);
		const int components = int(OpeningExpr::imageMaximum(OpeningExpr::Image(&labelImage))[0]);
		const Eigen::Matrix4d wl = labelImage.pixelToWorldMatrix();
		// The pixel area is the determinant's magnitude: a mirrored placement has a negative one.
		const double pixelSize = std::sqrt(std::abs(wl(0, 0) * wl(1, 1) - wl(0, 1) * wl(1, 0)));
		const OpeningExpr::Coords coords = OpeningExpr::homogeneousCoords(labelImage);
		std::map<Eigen::Vector2i, BeadDetection, NodeOrder> nodes;
		for (int j = 1; j <= components; ++j)
		{
			const Eigen::VectorXd moments = OpeningExpr::componentMoments(labels, coords, j);
			if (moments.size() < 3 || moments[2] == 0.0)
				continue;
			const Eigen::Vector2d c(moments[0] / moments[2], moments[1] / moments[2]);
			const double areaRadius = std::sqrt(OpeningExpr::componentArea(labels, j) / std::numbers::pi) * pixelSize;
			const double inscribedRadius = OpeningExpr::componentClearance(labels, coords, j, c) * pixelSize;
			const double radius = (inscribedRadius + areaRadius) * 0.5;
			const Eigen::Vector2d l = toLattice(pixelToLattice, c.x(), c.y());
			const Eigen::Vector2i node(int(std::round(l.x())), int(std::round(l.y())));
			// The frame's plane is pixel z = 0, where the lattice geometry above lives too.
			const Eigen::Vector2d center = image.pixelToWorld(Eigen::Vector3d(c.x(), c.y(), 0.0)).head<2>();
			auto it = nodes.find(node);
			if (it == nodes.end())
			{
				BeadDetection d;
				d.center = center;
				d.radius = radius;
				d.score = radius;
				nodes.emplace(node, d);
			}
			else if (radius > it->second.score)
			{
				it->second.center = center;
				it->second.radius = radius;
				it->second.score = radius;
			}
		}

		std::vector<BeadDetection> result;
		result.reserve(nodes.size());
		for (const auto& [node, detection] : nodes)
			result.push_back(detection);
		return result;
	}
}
