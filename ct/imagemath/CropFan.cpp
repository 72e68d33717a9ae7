/*
 * Turns a scan's geometry into a GLSL test that yields 1 for voxels inside the cone and cylinder
 * and 0 outside. Tagging fits the centre and axis of the scan and keeps that frame in the leaf;
 * the generated variables express each voxel in it as a distance from the axis and an elevation
 * angle. The angle limits are computed later, when the arguments are set, and read the stored
 * frame, so tagging has to come first.
 */
#include "ct/imagemath/CropFan.h"

#include "ct/imagemath/CropFanDeformation.h"
#include "ct/imagemath/CropFanMask.h"

#include "ct/data/GeometryUtils.h"
#include "ct/data/ParametricGeometryGenerator.h"
#include "ct/data/ProjectionUtils.h"

#include "host/gl/Program.h"
#include "host/imagemath/BinaryOp.h"
#include "host/imagemath/ImageMath.h"
#include "host/imagemath/ImgOps.h"
#include "host/lib/Geometry.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Dense>

#include <cmath>

namespace Ostrelan::CT
{
	Eigen::Matrix4d detail::volumeTextureToWorld(const ImageDescriptorWorld& volume)
	{
		// Maps t to size * t - 0.5, so that voxel centres land on whole pixel indices: with 4
		// voxels, t = 0.125 gives 0 and t = 0.875 gives 3.
		Eigen::Matrix4d textureToPixel = Eigen::Matrix4d::Identity();
		textureToPixel(0, 0) = volume.width;
		textureToPixel(1, 1) = volume.height;
		textureToPixel(2, 2) = volume.slices;
		textureToPixel.block<3, 1>(0, 3).setConstant(-0.5);
		return volume.pixelToWorldMatrix() * textureToPixel;
	}

	namespace
	{
		Eigen::Vector3d normalizedOrSame(const Eigen::Vector3d& v)
		{
			// A zero vector comes back unchanged, since dividing by its norm would give NaN.
			const double n = v.norm();
			return n > 0.0 ? Eigen::Vector3d(v / n) : v;
		}
	}

	CropFan::CropFan(const SharedImageSet& projections, const ImageDescriptorWorld& volume, CropFanMode mode, double radius)
		: ProjectiveLeafTpl<CropFan>(projections)
		, m_volume(volume)
		, m_mode(mode)
		, m_radius(radius)
	{
	}

	CropFan::~CropFan() = default;

	namespace
	{
		template <typename Op>
		std::shared_ptr<ImageMath::ExprBase> erased(const CropFan& leaf, std::shared_ptr<ImageMath::ExprBase> e)
		{
			auto wrapped = std::make_shared<ImageMath::internal::PolyWrapper<CropFan>>(leaf);
			// The leaf stays the left operand, which matters for minus and divide.
			return std::make_shared<ImageMath::internal::BinaryOp<Op>>(std::move(wrapped), std::move(e), Op());
		}
	}

	std::shared_ptr<ImageMath::ExprBase> CropFan::operator+(std::shared_ptr<ImageMath::ExprBase> e) const
	{
		return erased<ImageMath::ImgOps::add>(*this, std::move(e));
	}

	std::shared_ptr<ImageMath::ExprBase> CropFan::operator-(std::shared_ptr<ImageMath::ExprBase> e) const
	{
		return erased<ImageMath::ImgOps::minus>(*this, std::move(e));
	}

	std::shared_ptr<ImageMath::ExprBase> CropFan::operator*(std::shared_ptr<ImageMath::ExprBase> e) const
	{
		return erased<ImageMath::ImgOps::mult>(*this, std::move(e));
	}

	std::shared_ptr<ImageMath::ExprBase> CropFan::operator/(std::shared_ptr<ImageMath::ExprBase> e) const
	{
		return erased<ImageMath::ImgOps::divide>(*this, std::move(e));
	}

	ImageMath::internal::BinaryOpTpl<ImageMath::ImgOps::mult,
		ImageMath::internal::BinaryOpTpl<ImageMath::ImgOps::add, CropFan, ImageMath::Scalar<double>>, ImageMath::Scalar<double>>
	CropFan::originalToStorage(const ImageDescriptor& d) const
	{
		return (*this + ImageMath::Scalar<double>(d.shift)) * ImageMath::Scalar<double>(d.scale);
	}

	ImageMath::internal::BinaryOpTpl<ImageMath::ImgOps::minus,
		ImageMath::internal::BinaryOpTpl<ImageMath::ImgOps::divide, CropFan, ImageMath::Scalar<double>>, ImageMath::Scalar<double>>
	CropFan::storageToOriginal(const ImageDescriptor& d) const
	{
		// Undoes originalToStorage in reverse order: with shift 2 and scale 3, the value 1 is
		// stored as 9, and 9 / 3 - 2 is 1 again.
		return (*this / ImageMath::Scalar<double>(d.scale)) - ImageMath::Scalar<double>(d.shift);
	}

	std::shared_ptr<CropFanMask> CropFan::toMask() const
	{
		return std::make_shared<CropFanMask>(*this);
	}

	std::shared_ptr<CropFanDeformation> CropFan::toDeformation(ImageDescriptorWorld grid) const
	{
		return std::make_shared<CropFanDeformation>(*this, grid);
	}

	Eigen::Matrix4d CropFan::geometryCenterFrame(const SharedImageSet& set)
	{
		// The centre is the point closest to all central rays (least squares); the axis is the direction
		// most nearly perpendicular to all of them.
		Eigen::Matrix3d A = Eigen::Matrix3d::Zero(), M = Eigen::Matrix3d::Zero();
		Eigen::Vector3d b = Eigen::Vector3d::Zero();
		for (int i = 0; i < set.size(); ++i)
		{
			const std::vector<Geometry::LineSegment> rays =
				Utils::backproject(set, i, {Eigen::Vector2d(0.0, 0.0)}, ImageMath::CoordinateType::Image);
			if (rays.empty())
				continue;
			const Eigen::Vector3d s = rays.front().start();
			const Eigen::Vector3d d = normalizedOrSame(rays.front().direction());
			// P removes the part of a vector along the ray, so P * (c - s) is the offset of c from
			// that ray. Setting the sum of these offsets to zero gives the least-squares system A
			// * c = b.
			const Eigen::Matrix3d P = Eigen::Matrix3d::Identity() - d * d.transpose();
			A += P;
			b += P * s;
			M += d * d.transpose();
		}
		const Eigen::Vector3d c = A.colPivHouseholderQr().solve(b);
		Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(M);
		// Eigenvalues are sorted in increasing order, so column 0 is the direction with the least
		// summed squared projection onto the rays. Its sign is arbitrary, hence the flip towards
		// positive world z.
		Eigen::Vector3d z = eigen.eigenvectors().col(0);
		if (z.z() < 0.0)
			z = -z;
		z = normalizedOrSame(z);
		// The helper axis must not be nearly parallel to z, or the cross product would vanish. For
		// z = (0, 0, 1) it is Y, giving x = (-1, 0, 0) and y = (0, -1, 0), a right-handed frame.
		const Eigen::Vector3d u = std::abs(z.dot(Eigen::Vector3d::UnitY())) > 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
		const Eigen::Vector3d x = normalizedOrSame(z.cross(u));
		const Eigen::Vector3d y = normalizedOrSame(z.cross(x));
		Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
		frame.block<3, 1>(0, 0) = x;
		frame.block<3, 1>(0, 1) = y;
		frame.block<3, 1>(0, 2) = z;
		frame.block<3, 1>(0, 3) = c.allFinite() ? c : Eigen::Vector3d::Zero();
		return frame;
	}

	void CropFan::initTagger(GeometryTagger& tagger) const
	{
		const ImageDescriptor& volume = m_volume;
		const ParametricGeometryGenerator parametric = ParametricGeometryGenerator::getOrFitParametricGeometry(*projections);
		const double sourcePatDistance = parametric.p_sourcePatDistance.value();
		// Kept in the mutable member because edgeAngles must measure its angles in the same frame
		// that the shader receives here as worldToCenter.
		m_centerFrame = geometryCenterFrame(*projections);
		const Eigen::Matrix4d worldToCenter = m_centerFrame.inverse();
		const Eigen::Vector3d extent = volume.extent();
		tagger.addUniform("SrcPatDist", "float",
			[sourcePatDistance](GL::Program& program, const SharedImageSet&, const std::string& name, const std::vector<int>&) {
				program.setArgument(name, sourcePatDistance);
			});
		tagger.addUniform("MatrixWorldToGeometryCenter", "mat4",
			[worldToCenter](GL::Program& program, const SharedImageSet&, const std::string& name, const std::vector<int>&) {
				program.setArgument(name, worldToCenter);
			});
		tagger.addUniform("Extent", "vec3",
			[extent](GL::Program& program, const SharedImageSet&, const std::string& name, const std::vector<int>&) {
				program.setArgument(name, extent);
			});
	}

	void CropFan::ownUniforms(std::string& out, const std::string& t) const
	{
		// These names must match those in setOwnArguments and ownVariables: the uniforms carry the
		// prefix t, the shader variables only the leaf's name.
		const std::string n = t + m_name;
		out += "uniform float " + n + "PhiMin;\n";
		out += "uniform float " + n + "PhiMax;\n";
		out += "uniform float " + n + "CropRadius;\n";
		out += "uniform mat4 " + n + "VolumeMatrixTextureToWorld;\n";
	}

	void CropFan::ownVariables(std::string& out, const std::string& t) const
	{
		const std::string& n = m_name;
		const std::string& g = leafName();
		// The voxel in the geometry-centre frame, named after this leaf so that two crop leaves can share a
		// program.
		const std::string coord = n + "CoordGeom";
		out += "vec3 " + coord + " = ((" + t + g + "MatrixWorldToGeometryCenter*" + t + n + "VolumeMatrixTextureToWorld)*vec4( texCoord, 1.0)).xyz;\n";
		out += "float " + n + "Dist = length(" + coord + ".xy);\n";
		// The elevation is seen from the source circle's point at the voxel's own azimuth, so the
		// horizontal leg is the circle's radius minus Dist. With a radius of 500, Dist 100 and z =
		// 50, it is atan(50 / 400), about 7.1 degrees.
		out += "float " + n + "Phi = " + ImageMath::ImgOps::atan().glslOperation(coord + ".z", "(" + t + g + "SrcPatDist)-(" + n + "Dist)") + ";\n";
		out += "bool " + n + "IsInsideRadius = !(" + ImageMath::ImgOps::greater().glslOperation(n + "Dist", t + n + "CropRadius") + ");\n";
		out += "float " + n + "PhiMinVar = " + t + n + "PhiMin;\n";
		out += "float " + n + "PhiMaxVar = " + t + n + "PhiMax;\n";
	}

	std::string CropFan::evalString(bool tag) const
	{
		if (tag)
			ImageMath::internal::tagAndAssignNamesHelper(*this, "");
		const std::string phi = m_name + "Phi", lo = m_name + "PhiMinVar", hi = m_name + "PhiMaxVar";
		std::string condition;
		// The comparisons are strict and negated, so a voxel exactly on a limit angle is kept.
		switch (m_mode)
		{
		case CropFanMode::NONE:
			break;
		case CropFanMode::BOTH:
			condition = "!( (" + phi + " < " + lo + " ) || ( " + phi + " > " + hi + ")  )";
			break;
		case CropFanMode::TOPONLY:
			condition = "!( " + phi + " > " + hi + " )";
			break;
		case CropFanMode::BOTTOMONLY:
			condition = "!( " + phi + " < " + lo + " )";
			break;
		default:
			return "INVALID_CROP_FAN_MODE";
		}
		if (m_radius != 0.0)
			condition = condition.empty() ? m_name + "IsInsideRadius" : condition + " && " + m_name + "IsInsideRadius";
		return "float(" + (condition.empty() ? std::string("1.0") : condition) + ")";
	}

	Eigen::Vector2d CropFan::edgeAngles() const
	{
		// Only directions are transformed, so the rotation part suffices, and its transpose is its
		// inverse because the axes are orthonormal.
		const Eigen::Matrix3d worldToCenter = m_centerFrame.block<3, 3>(0, 0).transpose();
		double a1 = 0.0, a2 = 0.0;
		int n = 0;
		for (int i = 0; i < projections->size(); ++i)
		{
			const Eigen::Matrix4d P = GeometryUtils::matrixGlToImage(*projections, i);
			const Eigen::Vector3d e = projections->get(i)->descriptor().extent();
			Eigen::Vector3d s1, x1, s2, x2;
			// A frame where either edge midpoint fails is left out of both sums and of n, so both
			// means cover the same frames.
			if (!ProjectiveGeometry::reproject(P, Eigen::Vector2d(0.5, 1.0), e.x(), s1, x1) ||
				!ProjectiveGeometry::reproject(P, Eigen::Vector2d(0.5, 0.0), e.y(), s2, x2))
				continue;
			auto elevation = [&](const Eigen::Vector3d& v) {
				const Eigen::Vector3d w = worldToCenter * v;
				// The horizontal length is never negative, so the angle stays within ±90 degrees;
				// w = (3, 4, 5) gives 45.
				return std::atan2(w.z(), std::sqrt(w.x() * w.x() + w.y() * w.y()));
			};
			a1 += elevation(x1 - s1);
			a2 += elevation(x2 - s2);
			++n;
		}
		// Without any frame the cone has no extent: nothing passes the fan test.
		if (n == 0)
			return Eigen::Vector2d(0.0, 0.0);
		a1 /= n;
		a2 /= n;
		// Which edge is higher depends on the detector's orientation; sorting keeps PhiMin <=
		// PhiMax, as the shader test needs.
		return Eigen::Vector2d(std::min(a1, a2), std::max(a1, a2));
	}

	int CropFan::setOwnArguments(GL::Program& program, const std::string& t) const
	{
		const std::string n = t + m_name;
		const Eigen::Vector2d phi = edgeAngles();
		program.setArgument(n + "PhiMin", phi.x());
		program.setArgument(n + "PhiMax", phi.y());
		const Eigen::Vector3d extent = m_volume.extent();
		// For extents of 200 and 300 and a factor of 0.8 the radius is 120, in the units of the
		// extent.
		program.setArgument(n + "CropRadius", m_radius * 0.5 * std::max(extent.x(), extent.y()));
		program.setArgument(n + "VolumeMatrixTextureToWorld", detail::volumeTextureToWorld(m_volume));
		return 3;
	}
}
