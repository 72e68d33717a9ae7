/*
 * Derives detector size, source distance and projected source position for the requested frames
 * and hands them to shaders as uniforms. The add functions only register callbacks with the
 * tagger; when a callback runs, it calls frameQuantities for the frames it is given, then uploads
 * either the positions or a ratio of sums. Nothing is cached between callbacks, so each one
 * computes the quantities again.
 */
#include "ct/imagemath/ProjectiveLeafGeometry.h"

#include "ct/data/GeometryTagger.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorDataComponent.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/SourceDataComponent.h"

#include "host/gl/Program.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Dense>

#include <optional>

namespace Ostrelan::CT::ProjectiveLeafGeometry
{
	namespace
	{
		// Summing before dividing weights each frame by its width: distances 1000 and 800 over
		// widths 400 and 200 give 1800 / 600 = 3, not the mean 3.25 of the single ratios. A frame
		// without geometry adds 0 to both sums and leaves the ratio unchanged.
		double ratioOfSums(const std::vector<FrameQuantities>& q, double FrameQuantities::* numerator)
		{
			double num = 0.0, den = 0.0;
			for (const FrameQuantities& f : q)
			{
				num += f.*numerator;
				den += f.width;
			}
			return den != 0.0 ? num / den : 0.0;
		}

		/// The principal point of a world-to-normalised-image matrix: the image of the point at infinity along
		/// the viewing direction (the matrix's last row), in texture coordinates.
		Eigen::Vector2f projectedSource(const Eigen::Matrix4d& m)
		{
			const Eigen::Vector4d r = m.row(3).transpose();
			const Eigen::Vector4d q = m * r;
			// q[3] is the squared length of the last row, so it is 0 for a zero row; the centre
			// then stands in for a division by zero.
			if (q[3] == 0.0 || !q.allFinite())
				return Eigen::Vector2f(0.5f, 0.5f);
			// Maps the normalised range -1 to 1 onto 0 to 1, so -0.5 becomes 0.25.
			return Eigen::Vector2f(float((q[0] / q[3] + 1.0) * 0.5), float((q[1] / q[3] + 1.0) * 0.5));
		}
	}

	std::vector<FrameQuantities> frameQuantities(const SharedImageSet& projections, const std::vector<int>& frames)
	{
		// Per-frame geometry of the listed frames only: a pass of one frame must not pay for the whole set.
		const ConeBeamMetadata* metadata = projections.components().get<ConeBeamMetadata>();
		if (!metadata)
			return std::vector<FrameQuantities>(frames.size());
		std::vector<FrameQuantities> out;
		out.reserve(frames.size());
		for (int f : frames)
		{
			FrameQuantities q;
			std::optional<GeometryUtils::FullGeometryRepresentation> r;
			if (metadata->usingLegacyGeometry())
				r = GeometryUtils::legacyFrameGeometry(projections, f);
			else if (f >= 0 && f < projections.size() && !metadata->usingLegacyGeometry())
			{
				const SourceDataComponent* source = SourceDataComponent::get(projections, f);
				const DetectorDataComponent* detector = DetectorDataComponent::get(projections, f);
				if (source && detector)
					r.emplace(*source, *detector, projections.get(f)->descriptorWorld());
			}
			// Without geometry q keeps its defaults but is still appended, so entry i of the
			// result belongs to frames[i].
			if (r && r->detectorDescriptor)
			{
				const Eigen::Vector3d extent = r->detectorDescriptor->extent();
				q.width = extent.x();
				q.height = extent.y();
				q.distance = GeometryUtils::sourceToDetectorDistance(*r);
				q.sourceProjection = projectedSource(GeometryUtils::matrixGlToImageTopLeft(*r));
			}
			out.push_back(q);
		}
		return out;
	}

	double verticalRatio(const std::vector<FrameQuantities>& q) { return ratioOfSums(q, &FrameQuantities::height); }
	double sourceDistanceRatio(const std::vector<FrameQuantities>& q) { return ratioOfSums(q, &FrameQuantities::distance); }

	std::string arrayName(const std::string& uniformName)
	{
		// "DetSrcProj[]" becomes "DetSrcProj"; a name without the trailing brackets, such as
		// "DetSrcRatio", passes through unchanged.
		if (uniformName.size() >= 2 && uniformName.compare(uniformName.size() - 2, 2, "[]") == 0)
			return uniformName.substr(0, uniformName.size() - 2);
		return uniformName;
	}

	void addSourceProjection(GeometryTagger& tagger)
	{
		tagger.addUniform("DetSrcProj[]", "vec2",
			[](GL::Program& program, const SharedImageSet& set, const std::string& name, const std::vector<int>& frames) {
				std::vector<Eigen::Vector2f> positions;
				// Positions keep the order of the frame list, because the shader picks its entry
				// by index within the pass, not by frame number.
				for (const FrameQuantities& q : frameQuantities(set, frames))
					positions.push_back(q.sourceProjection);
				program.setArgument(arrayName(name), positions);
			});
	}

	void addVerticalRatio(GeometryTagger& tagger)
	{
		tagger.addUniform("DetVerRatio", "float",
			[](GL::Program& program, const SharedImageSet& set, const std::string& name, const std::vector<int>& frames) {
				program.setArgument(name, verticalRatio(frameQuantities(set, frames)));
			});
	}

	void addSourceDistanceRatio(GeometryTagger& tagger)
	{
		tagger.addUniform("DetSrcRatio", "float",
			[](GL::Program& program, const SharedImageSet& set, const std::string& name, const std::vector<int>& frames) {
				program.setArgument(name, sourceDistanceRatio(frameQuantities(set, frames)));
			});
	}
}
