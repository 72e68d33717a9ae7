// Correspondences, lattice fit, dense deformation and bead inpainting of the grid correction.

#include "ct/grid/GridBasedDistortionCorrection.h"
#include "ct/grid/GridDeformationFit.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/imagemath/GridInpaintingExpressions.h"
#include "host/core/Log.h"
#include "host/core/LogAndRefuse.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/gl/GlInfo.h"
#include "host/lib/DataLogger.h"
#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/ImageInpaintingAlgorithm.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

namespace Ostrelan::CT
{
	namespace GridDeformationFit
	{
		namespace
		{
			uint64_t binomial(uint64_t n, uint64_t k)
			{
				uint64_t r = 1;
				for (uint64_t j = 1; j <= k; ++j)
					r = r * (n - k + j) / j;
				return r;
			}

			double radial(int n, int m, double rho)
			{
				double sum = 0.0;
				for (int k = 0; k <= (n - m) / 2; ++k)
				{
					const double c = double(binomial(uint64_t(n - k), uint64_t(k)) * binomial(uint64_t(n - 2 * k), uint64_t((n - m) / 2 - k)));
					sum += (k % 2 ? -c : c) * std::pow(rho, double(n - 2 * k));
				}
				return sum;
			}
		}

		std::array<double, kTerms> zernikeTerms(double u, double v)
		{
			std::array<double, kTerms> terms{};
			const double rho = std::sqrt(u * u + v * v), theta = std::atan2(v, u);
			int j = 0;
			for (int n = 0; n <= 5; ++n)
				for (int m = n % 2; m <= n; m += 2)
				{
					const double r = radial(n, m, rho);
					if (m == 0)
						terms[size_t(j++)] = r;
					else
					{
						terms[size_t(j++)] = r * std::cos(m * theta);
						terms[size_t(j++)] = r * std::sin(-m * theta);
					}
				}
			return terms;
		}

		double projectionPixelsPerResampledPixel(const SharedImage& projection, const SharedImage& resampled)
		{
			const Eigen::Matrix4d b = projection.worldToPixelMatrix() * resampled.pixelToWorldMatrix();
			return std::sqrt(std::abs(b(0, 0) * b(1, 1) - b(0, 1) * b(1, 0)));
		}

		int inpaintingSmoothingPasses(const SharedImage& projection, const SharedImage& resampled)
		{
			return int(std::ceil(15.0 * projectionPixelsPerResampledPixel(projection, resampled)));
		}
	}

	namespace
	{
		/// The frame's lattice map when it is usable: present, finite and invertible.
		std::optional<Eigen::Matrix3d> usableMap(const std::vector<std::optional<Eigen::Matrix3d>>& maps, size_t frame)
		{
			if (frame >= maps.size() || !maps[frame])
				return std::nullopt;
			const Eigen::Matrix3d& m = *maps[frame];
			const double det = m.determinant();
			if (!m.allFinite() || !std::isfinite(det) || det == 0.0)
				return std::nullopt;
			return m;
		}

		struct NodeFit
		{
			Eigen::Vector2i node;
			double distance;
		};

		NodeFit nearestNode(const Eigen::Matrix3d& inverse, const Eigen::Vector2d& position)
		{
			const Eigen::Vector3d h = inverse * position.homogeneous();
			const Eigen::Vector2d l = h.head<2>() / h.z();
			const Eigen::Vector2d n(std::round(l.x()), std::round(l.y()));
			const Eigen::Vector2i node(std::isfinite(n.x()) ? int(std::clamp(n.x(), -2e9, 2e9)) : 0,
									   std::isfinite(n.y()) ? int(std::clamp(n.y(), -2e9, 2e9)) : 0);
			return {node, (l - n).norm()};
		}

		/// (inlier, score, −distance): greater is better, so the nearer of two detections with equal state and
		/// score wins; a distance that is not a number ranks last.
		using Rank = std::tuple<double, double, double>;
		Rank rank(bool inlier, double score, double distance)
		{
			return {inlier ? 1.0 : 0.0, score, std::isnan(distance) ? -std::numeric_limits<double>::infinity() : -distance};
		}

		struct NodeLess
		{
			bool operator()(const Eigen::Vector2i& a, const Eigen::Vector2i& b) const
			{
				return a.x() != b.x() ? a.x() < b.x() : a.y() < b.y();
			}
		};
	}

	void GridBasedDistortionCorrection::updateCorrespondences(bool eraseOutliers, bool publish)
	{
		if (!m_beadCenters)
			return;
		const double maxDistance = p_maxRelativeDistortion.value();
		for (size_t i = 0; i < m_beadCenters->size(); ++i)
		{
			std::vector<BeadDetection>& detections = (*m_beadCenters)[i];
			for (BeadDetection& d : detections)
				d.gridIndex.reset();
			const std::optional<Eigen::Matrix3d> map = usableMap(m_latticeToBeads, i);
			if (!map)
				continue;
			const Eigen::Matrix3d inverse = map->inverse();

			std::map<Eigen::Vector2i, Rank, NodeLess> table;
			int outliers = 0;
			for (BeadDetection& d : detections)
			{
				const NodeFit f = nearestNode(inverse, d.center);
				// A distance that is not a number is no evidence of a bead on the node.
				const bool inlier = f.distance <= maxDistance;
				if (!inlier)
					++outliers;
				d.withinTolerance = inlier;
				d.gridIndex = f.node;
				const Rank candidate = rank(inlier, d.score, f.distance);
				auto it = table.find(f.node);
				if (it != table.end() && !(candidate > it->second))
				{
					d.withinTolerance = false;
					continue;
				}
				table[f.node] = candidate;
			}
			if (outliers > 0 && eraseOutliers && publish)
				LOG_WARN("", "Erasing " << outliers << " points because distortion above threshold.");

			std::vector<BeadDetection> kept;
			kept.reserve(detections.size());
			for (BeadDetection& d : detections)
			{
				const NodeFit f = nearestNode(inverse, d.center);
				if (eraseOutliers && !d.withinTolerance)
					continue;
				const auto it = table.find(*d.gridIndex);
				if (it != table.end() && rank(d.withinTolerance, d.score, f.distance) < it->second)
					continue;
				kept.push_back(d);
			}
			detections = std::move(kept);
		}
		if (!publish)
			return;
		if (m_projections)
			m_inpaintingMask = createInpaintingMask(*m_projections, *m_beadCenters, 2);
		signalBeadsChanged.emitSignal();
	}

	void GridBasedDistortionCorrection::fitFromCorrespondences(bool publish)
	{
		if (!m_beadCenters)
			return;
		m_latticeToBeads.resize(m_beadCenters->size());
		for (size_t i = 0; i < m_beadCenters->size(); ++i)
		{
			std::vector<Eigen::Vector2d> from, to;
			for (const BeadDetection& d : (*m_beadCenters)[i])
				if (d.gridIndex)
				{
					from.emplace_back(double(d.gridIndex->x()), double(d.gridIndex->y()));
					to.push_back(d.center);
				}
			if (from.size() < 4)
			{
				m_latticeToBeads[i].reset();
				continue;
			}
			const auto [r, s, t] = GridBasedDistortionCorrectionUtils::fitScaleAndRotation(from, to);
			Eigen::Matrix3d m;
			m << s * r(0, 0), s * r(0, 1), t.x(), s * r(1, 0), s * r(1, 1), t.y(), 0.0, 0.0, 1.0;
			m_latticeToBeads[i] = m;
		}
		if (publish)
			signalLatticeChanged.emitSignal();
	}

	namespace
	{
		using BeadDetection = GridBasedDistortionCorrectionUtils::BeadDetection;

		/// The lattice nodes the detections of a frame were assigned to, as a range of node indices.
		struct NodeRange
		{
			int minX, maxX, minY, maxY;
		};

		/// Null when no detection carries a node (detections replaced after the last correspondence update).
		std::optional<NodeRange> nodeRange(const std::vector<BeadDetection>& detections)
		{
			NodeRange r{std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
				std::numeric_limits<int>::min()};
			bool any = false;
			for (const BeadDetection& d : detections)
				if (d.gridIndex)
				{
					any = true;
					r.minX = std::min(r.minX, d.gridIndex->x());
					r.maxX = std::max(r.maxX, d.gridIndex->x());
					r.minY = std::min(r.minY, d.gridIndex->y());
					r.maxY = std::max(r.maxY, d.gridIndex->y());
				}
			if (!any)
				return std::nullopt;
			return r;
		}

		/// The grid of a frame's displacement field: one pixel per lattice step (the spacing is the lattice
		/// period in world units), along the lattice's axes, over the nodes of the range and five steps beyond
		/// them on every side (an odd number of pixels per axis), centred on the range.
		ImageDescriptorWorld fieldGrid(const NodeRange& range, const Eigen::Matrix3d& M)
		{
			int width = range.maxX - range.minX + 11, height = range.maxY - range.minY + 11;
			width += width % 2 == 0 ? 1 : 0;
			height += height % 2 == 0 ? 1 : 0;
			ImageDescriptor descriptor(PixelType::Float, width, height, 1, 3);
			const double period = Eigen::Vector2d(M(0, 0), M(1, 0)).norm();
			descriptor.spacing = Eigen::Vector3d(period, period, 1.0);
			Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
			Eigen::Vector2d axisX(M(0, 0), M(1, 0)), axisY(M(0, 1), M(1, 1));
			if (axisX.norm() > 0.0)
				axisX /= axisX.norm();
			if (axisY.norm() > 0.0)
				axisY /= axisY.norm();
			toWorld.block<2, 1>(0, 0) = axisX;
			toWorld.block<2, 1>(0, 1) = axisY;
			const Eigen::Vector3d centre = M * Eigen::Vector3d((range.minX + range.maxX) / 2, (range.minY + range.maxY) / 2, 1.0);
			toWorld(0, 3) = centre.x() / centre.z();
			toWorld(1, 3) = centre.y() / centre.z();
			return ImageDescriptorWorld(descriptor, toWorld);
		}

		/// One measured displacement of the field: where (the resampled frame's coordinates in [−1, 1]²) and
		/// its two components.
		struct Sample
		{
			Eigen::Vector2d uv;
			double x, y;
		};

		/// The field's pixels in the resampled frame's coordinates in [−1, 1]², where the Zernike terms are
		/// evaluated.
		class FieldPlacement
		{
		public:
			FieldPlacement(const ImageDescriptorWorld& grid, const SharedImage& resampled)
				: m_grid(grid)
				, m_worldToTexture(resampled.worldToTextureMatrix())
			{
			}
			Eigen::Vector2d normalised(int l, int k) const
			{
				const Eigen::Vector3d w = m_grid.pixelToWorld(Eigen::Vector3d(l, k, 0));
				const Eigen::Vector4d t = m_worldToTexture * w.homogeneous();
				return Eigen::Vector2d(2.0 * t.x() - 1.0, 2.0 * t.y() - 1.0);
			}

		private:
			const ImageDescriptorWorld& m_grid;
			Eigen::Matrix4d m_worldToTexture;
		};

		/// Writes each detection's displacement from its ideal node position into the field pixel of that node
		/// and returns the samples; `measured` receives the indices of the pixels written.
		std::vector<Sample> measureDisplacements(const std::vector<BeadDetection>& detections, const Eigen::Matrix3d& M,
			const ImageDescriptorWorld& grid, const FieldPlacement& placement, TypedImage<float>& field, std::set<size_t>& measured)
		{
			std::vector<Sample> samples;
			for (const BeadDetection& d : detections)
			{
				if (!d.gridIndex)
					continue;
				const Eigen::Vector3d h = M * Eigen::Vector3d(d.gridIndex->x(), d.gridIndex->y(), 1.0);
				const Eigen::Vector2d ideal = h.head<2>() / h.z();
				const Eigen::Vector2d displacement = d.center - ideal;
				const Eigen::Vector3d pc = grid.worldToPixel(Eigen::Vector3d(ideal.x(), ideal.y(), 0.0));
				const Eigen::Vector3i p(int(std::lround(pc.x())), int(std::lround(pc.y())), int(std::lround(pc.z())));
				if (p.x() < 0 || p.x() >= grid.width || p.y() < 0 || p.y() >= grid.height || p.z() != 0)
				{
					LOG_ERROR("", "Tried to access pixel coordinates at " << p);
					continue;
				}
				field.at(p.x(), p.y(), 0, 0) = float(displacement.x());
				field.at(p.x(), p.y(), 0, 1) = float(displacement.y());
				measured.insert(grid.index(p.x(), p.y(), 0, 0));
				samples.push_back({placement.normalised(p.x(), p.y()), displacement.x(), displacement.y()});
			}
			return samples;
		}

		/// The least-squares Zernike coefficients of the x and of the y displacements (zero without samples).
		std::pair<Eigen::VectorXd, Eigen::VectorXd> fitZernike(const std::vector<Sample>& s)
		{
			using GridDeformationFit::kTerms;
			Eigen::VectorXd cx = Eigen::VectorXd::Zero(kTerms), cy = Eigen::VectorXd::Zero(kTerms);
			if (s.empty())
				return std::make_pair(cx, cy);
			Eigen::MatrixXd a(Eigen::Index(s.size()), kTerms);
			Eigen::VectorXd bx(Eigen::Index(s.size())), by(Eigen::Index(s.size()));
			for (size_t r = 0; r < s.size(); ++r)
			{
				const auto terms = GridDeformationFit::zernikeTerms(s[r].uv.x(), s[r].uv.y());
				for (int j = 0; j < kTerms; ++j)
					a(Eigen::Index(r), j) = terms[size_t(j)];
				bx(Eigen::Index(r)) = s[r].x;
				by(Eigen::Index(r)) = s[r].y;
			}
			const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
			return std::make_pair(Eigen::VectorXd(qr.solve(bx)), Eigen::VectorXd(qr.solve(by)));
		}

		double evaluateZernike(const Eigen::VectorXd& c, const std::array<double, GridDeformationFit::kTerms>& terms)
		{
			double sum = 0.0;
			for (int j = 0; j < GridDeformationFit::kTerms; ++j)
				sum += c(j) * terms[size_t(j)];
			return sum;
		}

		/// The measured pixels, row by row, whose displacement lies within three times the fit (relative to it)
		/// in each component: the samples of the second fit.
		std::vector<Sample> samplesNearTheFit(const ImageDescriptorWorld& grid, const FieldPlacement& placement, const TypedImage<float>& field,
			const std::set<size_t>& measured, const Eigen::VectorXd& cx, const Eigen::VectorXd& cy)
		{
			std::vector<Sample> kept;
			for (int k = 0; k < grid.height; ++k)
				for (int l = 0; l < grid.width; ++l)
				{
					if (!measured.count(grid.index(l, k, 0, 0)))
						continue;
					const Eigen::Vector2d uv = placement.normalised(l, k);
					const auto terms = GridDeformationFit::zernikeTerms(uv.x(), uv.y());
					const double fx = evaluateZernike(cx, terms), fy = evaluateZernike(cy, terms);
					const double mx = field.at(l, k, 0, 0), my = field.at(l, k, 0, 1);
					const double qx = (mx - fx) / fx, qy = (my - fy) / fy;
					if ((std::isnan(qx) || std::abs(qx) <= 3.0) && (std::isnan(qy) || std::abs(qy) <= 3.0))
						kept.push_back({uv, mx, my});
				}
			return kept;
		}

		/// Writes the fit into every field pixel, except measured ones within the fit's size of it (relative to
		/// the measurement or to the fit).
		void fillFieldFromFit(const ImageDescriptorWorld& grid, const FieldPlacement& placement, TypedImage<float>& field,
			const std::set<size_t>& measured, const Eigen::VectorXd& cx, const Eigen::VectorXd& cy)
		{
			const auto within = [](float q) { return std::isnan(q) || std::abs(q) <= 1.0f; };
			for (int k = 0; k < grid.height; ++k)
				for (int l = 0; l < grid.width; ++l)
				{
					const Eigen::Vector2d uv = placement.normalised(l, k);
					const auto terms = GridDeformationFit::zernikeTerms(uv.x(), uv.y());
					const float U = float(evaluateZernike(cx, terms)), V = float(evaluateZernike(cy, terms));
					if (measured.count(grid.index(l, k, 0, 0)))
					{
						const float e = field.at(l, k, 0, 0), d = field.at(l, k, 0, 1);
						if ((within((e - U) / e) && within((d - V) / d)) || (within((e - U) / U) && within((d - V) / V)))
							continue;
					}
					field.at(l, k, 0, 0) = U;
					field.at(l, k, 0, 1) = V;
				}
		}
	}

	Algorithm::Status GridBasedDistortionCorrection::createDeformation()
	{
		if (!m_beadCenters)
			return Error;
		if (m_beadCenters->empty())
			return Success;
		if (missingResampledProjections("createDeformation"))
			return Error;
		for (size_t i = 0; i < m_beadCenters->size(); ++i)
			if (const Status s = createFrameDeformation(i); s != Success)
				return s;
		return Success;
	}

	Algorithm::Status GridBasedDistortionCorrection::createFrameDeformation(size_t i)
	{
		const std::vector<BeadDetection>& detections = (*m_beadCenters)[i];
		const std::optional<Eigen::Matrix3d> map = usableMap(m_latticeToBeads, i);
		if (detections.empty() || !map || int(i) >= m_projections->size() || int(i) >= m_resampledProjections->size())
			return Success;
		const Eigen::Matrix3d& M = *map;
		const std::optional<NodeRange> range = nodeRange(detections);
		// Detections replaced after the last correspondence update carry no node: nothing to measure.
		if (!range)
			return Success;
		if (std::max(int64_t(range->maxX) - range->minX, int64_t(range->maxY) - range->minY) > 1000)
		{
			LOG_ERROR("", "Lattice coordinates too far apart");
			return Error;
		}

		const ImageDescriptorWorld grid = fieldGrid(*range, M);
		auto deformation = std::make_shared<GlDenseDeformation>(grid);
		SharedImage& fieldImage = deformation->displacementField();
		auto* field = static_cast<TypedImage<float>*>(fieldImage.mem());
		const FieldPlacement placement(grid, *m_resampledProjections->get(int(i)));

		std::set<size_t> measured;
		const std::vector<Sample> samples = measureDisplacements(detections, M, grid, placement, *field, measured);
		auto [cx, cy] = fitZernike(samples);
		// Second fit without the measurements far from the first one.
		std::tie(cx, cy) = fitZernike(samplesNearTheFit(grid, placement, *field, measured, cx, cy));
		fillFieldFromFit(grid, placement, *field, measured, cx, cy);

		fieldImage.setDirtyMem();
		if (p_debugMode.value())
			DataLogger::addImage(&fieldImage, "Deformation frame " + std::to_string(i));
		m_projections->get(int(i))->setDeformation(deformation);
		return Success;
	}

	std::unique_ptr<SharedImageSet> GridBasedDistortionCorrection::createInpaintingMask(SharedImageSet& projections,
																						const BeadLists& beads, int margin)
	{
		// List i belongs to frame i: lists for another set would paint beads where there are none.
		if (beads.size() != size_t(projections.size()))
			return logAndRefuse(std::unique_ptr<SharedImageSet>(), "",
								"createInpaintingMask: " + std::to_string(beads.size()) + " bead lists for " +
									std::to_string(projections.size()) + " frames; one list per frame is needed");
		auto mask = detail::cloneContainer(projections, PixelType::UByte, 0);
		mask->setName("Inpainting mask");
		for (int f = 0; f < mask->size(); ++f)
			mask->get(f)->syncGl();
		{
			ImageMath::Array<SharedImageSet> all(mask.get());
			all = 0.0;
		}
		// Every frame is binarised, so that a frame without inlier detections keeps all its pixels instead of
		// being filled as a whole.
		for (int i = 0; i < mask->size(); ++i)
		{
			const Eigen::Matrix4d a = projections.get(i)->worldToPixelMatrix();
			// |det| so that a mirrored placement still gives its pixels per world unit.
			const double k = std::sqrt(std::abs(a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0)));
			SharedImage& frame = *mask->get(i);
			for (const BeadDetection& d : beads[size_t(i)])
			{
				if (!d.withinTolerance)
					continue;
				const Eigen::Vector2d c = frame.worldToPixel(Eigen::Vector3d(d.center.x(), d.center.y(), 0.0)).head<2>();
				GridCorrectionExpressions::paintBeadDisc(frame, c, double(margin) + k * d.radius);
				GL::finish();
			}
			GridCorrectionExpressions::binariseInpaintingMask(frame);
		}
		return mask;
	}

	Algorithm::Status GridBasedDistortionCorrection::inpaintBeads()
	{
		if (!m_inpaintingMask)
		{
			LOG_ERROR("", "Missing mask image for inpainting");
			return Error;
		}
		if (missingResampledProjections("inpaintBeads"))
			return Error;
		const int frames = std::min({m_projections->size(), m_inpaintingMask->size(), m_resampledProjections->size()});
		for (int i = 0; i < frames; ++i)
		{
			// The mask was painted on the GPU; the inpainting reads the CPU copies.
			m_inpaintingMask->get(i)->syncMem();
			m_projections->get(i)->syncMem();
			SharedImageSet frame(m_projections->getShared(i));
			SharedImageSet mask(m_inpaintingMask->getShared(i));
			ImageInpaintingAlgorithm inpainting(&frame, &mask);
			inpainting.p_radius = 3;
			inpainting.p_smoothingPasses =
				GridDeformationFit::inpaintingSmoothingPasses(*m_projections->get(i), *m_resampledProjections->get(i));
			inpainting.compute();
			if (inpainting.status() != Success)
			{
				LOG_ERROR("", "Inpainting failed for frame " << i);
				return Algorithm::Status(inpainting.status());
			}
		}
		return Success;
	}
}
