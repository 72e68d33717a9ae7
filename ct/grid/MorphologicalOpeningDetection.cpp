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

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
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

		/// The lattice mask: 1 where the pixel lies closer than maxDistance to its nearest node. The same
		/// arithmetic as `toLattice`, written out, since it runs for every pixel of the frame.
		void fillLatticeMask(TypedImage<uint8_t>& mask, const Eigen::Matrix3d& pixelToLattice, double maxDistance)
		{
			const ImageDescriptor& d = mask.descriptor();
			uint8_t* m = mask.pointer();
			const Eigen::Matrix3d& a = pixelToLattice;
			const size_t w = size_t(std::max(d.width, 1)), h = size_t(std::max(d.height, 1)), channels = size_t(std::max(d.channels, 1));
			const size_t values = d.pixelCount() * channels;
			for (size_t k = 0; k < values; ++k)
			{
				const size_t p = k / channels;
				const double x = double(p % w), y = double((p / w) % h);
				const double lx = a(0, 0) * x + a(0, 1) * y + a(0, 2);
				const double ly = a(1, 0) * x + a(1, 1) * y + a(1, 2);
				const double lz = a(2, 0) * x + a(2, 1) * y + a(2, 2);
				const double u = lx / lz, v = ly / lz;
				const double du = u - std::round(u), dv = v - std::round(v);
				m[k] = maxDistance > std::sqrt(du * du + dv * dv) ? 1 : 0;
			}
		}

		/// What the detector needs of one labelled component: the pixel count, the sum of the pixel
		/// coordinates and the bounding box.
		struct ComponentStatistics
		{
			int64_t count = 0;
			Eigen::Vector2d sum = Eigen::Vector2d::Zero();
			int minX = std::numeric_limits<int>::max(), maxX = -1;
			int minY = std::numeric_limits<int>::max(), maxY = -1;
		};

		/// One pass over the label image: element j describes label j (element 0, the background, is unused).
		/// A reduction over the whole frame per component would read the frame three times per bead.
		std::vector<ComponentStatistics> componentStatistics(const TypedImage<uint16_t>& labels)
		{
			const int w = labels.width(), h = labels.height();
			const uint16_t* l = labels.pointer();
			std::vector<ComponentStatistics> components(1);
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					const uint16_t j = l[size_t(y) * size_t(w) + size_t(x)];
					if (j == 0)
						continue;
					if (j >= components.size())
						components.resize(size_t(j) + 1);
					ComponentStatistics& c = components[j];
					++c.count;
					c.sum += Eigen::Vector2d(x, y);
					c.minX = std::min(c.minX, x);
					c.maxX = std::max(c.maxX, x);
					c.minY = std::min(c.minY, y);
					c.maxY = std::max(c.maxY, y);
				}
			return components;
		}

		/// The distance from c to the nearest pixel outside component j (kInside when every pixel belongs to
		/// it). Only the bounding box grown by one pixel needs a look: c lies in the box, so any pixel beyond
		/// the grown box is farther from c than its clamp onto the grown box's rim, which lies outside the
		/// component.
		double clearance(const TypedImage<uint16_t>& labels, const ComponentStatistics& component, uint16_t j, const Eigen::Vector2d& c)
		{
			const int w = labels.width(), h = labels.height();
			const uint16_t* l = labels.pointer();
			const int x0 = std::max(component.minX - 1, 0), x1 = std::min(component.maxX + 1, w - 1);
			const int y0 = std::max(component.minY - 1, 0), y1 = std::min(component.maxY + 1, h - 1);
			double nearest = std::numeric_limits<double>::infinity();
			for (int y = y0; y <= y1; ++y)
				for (int x = x0; x <= x1; ++x)
					if (l[size_t(y) * size_t(w) + size_t(x)] != j)
						nearest = std::min(nearest, (Eigen::Vector2d(x, y) - c).squaredNorm());
			return std::isfinite(nearest) ? std::sqrt(nearest) : double(OpeningExpr::kInside);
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

	bool detail::openBeadCandidates(SharedImageSet& candidates)
	{
		MorphologicalOperationsAlgorithm opening(&candidates);
		opening.setOpSize(2);
		opening.setOpMode(MorphologicalOperationsAlgorithm::Opening);
		opening.setDistance(MorphologicalOperationsAlgorithm::Disc);
		opening.setInPlace(true);
		opening.compute();
		return opening.status() == Algorithm::Success;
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
		if (!detail::openBeadCandidates(candidates))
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

		// 12.–14. One detection per component, the larger radius per node.
		auto* labelPixels = dynamic_cast<TypedImage<uint16_t>*>(labelImage.syncMem() ? labelImage.mem() : nullptr);
		if (!labelPixels)
			return refuse("morphologicalOpeningDetectPoints: the labelling of the bead candidates failed.");
		const std::vector<ComponentStatistics> components = componentStatistics(*labelPixels);
		const Eigen::Matrix4d wl = labelImage.pixelToWorldMatrix();
		// The pixel area is the determinant's magnitude: a mirrored placement has a negative one.
		const double pixelSize = std::sqrt(std::abs(wl(0, 0) * wl(1, 1) - wl(0, 1) * wl(1, 0)));
		std::map<Eigen::Vector2i, BeadDetection, NodeOrder> nodes;
		for (size_t j = 1; j < components.size(); ++j)
		{
			const ComponentStatistics& component = components[j];
			if (component.count == 0)
				continue;
			const Eigen::Vector2d c = component.sum / double(component.count);
			const double areaRadius = std::sqrt(double(component.count) / std::numbers::pi) * pixelSize;
			const double inscribedRadius = clearance(*labelPixels, component, uint16_t(j), c) * pixelSize;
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
