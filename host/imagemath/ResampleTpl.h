#pragma once

#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/NodeBases.h"
#include "host/lib/ImageDescriptorWorld.h"

#include <Eigen/Core>

#include <cmath>
#include <string>

namespace Ostrelan::ImageMath::internal
{
	/// CPU side of a resampling: the target grid it is evaluated on and the map from target voxel indices
	/// to source voxel coordinates.
	class ResampleBase : public ExprInterface
	{
	public:
		ResampleBase(const Eigen::Matrix4d& targetToSource, const ImageDescriptor& target)
			: m_matrix(targetToSource)
			, m_target(target)
		{
		}
		/// The target grid with the source's pixel type and channels.
		ImageDescriptor imgDesc() const override;
		const Eigen::Matrix4d& targetToSource() const { return m_matrix; }
		virtual GlExprInterface& sourceGl() = 0;
		virtual const GlExprInterface& sourceGl() const = 0;

	protected:
		Eigen::Matrix4d m_matrix;
		ImageDescriptor m_target;
	};

	/// GL side: the source leaf's read function at the mapped texture coordinate,
	/// "<leaf>_fetch((<id>_m * vec4(texCoord, 1.0)).xyz, 0)", read with the leaf's filter (linear for a
	/// linear leaf). The uniform matrix maps target texture coordinates to source texture coordinates.
	class ResampleGl : public CompositeGl
	{
	public:
		ResampleGl() = default;
		ResampleGl(const ResampleGl&) : CompositeGl() {}
		ResampleGl& operator=(const ResampleGl&) = delete;

		std::string evalString(bool tag) const override;
		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		int setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;
		std::vector<const GlExprInterface*> children() const override;
		std::vector<GlExprInterface*> children() override;

	private:
		const ResampleBase& node() const;

		mutable std::string m_identifier = "uninitialized";
		mutable std::string m_prefix;
		mutable bool m_owner = false;
	};

	/// The source image leaf read on another grid: target voxel (x, y, z) reads the source at
	/// M · (x, y, z, 1), M = source world-to-pixel × target pixel-to-world, fixed when the node is built. On
	/// the CPU the nearest source voxel is read (each coordinate rounded half away from zero, then clamped
	/// to the source grid); on the GPU the source texture is sampled with the leaf's filter. There is one
	/// image on either side: the node has no set form.
	template <typename X>
	class ResampleTpl : public ResampleBase, public ResampleGl, public ExprBaseTpl<ResampleTpl<X>>
	{
	public:
		static_assert(X::kind != 2, "a resampling reads one image");
		static constexpr int kind = 1;
		static constexpr bool isDynamic = X::isDynamic;
		static constexpr bool hasVariable = false;

		ResampleTpl(const X& source, const ImageDescriptorWorld& sourceGrid, const ImageDescriptorWorld& targetGrid)
			: ResampleTpl(source, sourceGrid.worldToPixelMatrix() * targetGrid.pixelToWorldMatrix(), targetGrid.descriptor())
		{
		}
		ResampleTpl(const X& source, const Eigen::Matrix4d& targetToSource, const ImageDescriptor& target)
			: ResampleBase(targetToSource, target)
			, m_source(source)
		{
		}
		ResampleTpl(const ResampleTpl& o) : ResampleBase(o), ResampleGl(o), ExprBaseTpl<ResampleTpl<X>>(o), m_source(o.m_source) {}
		ResampleTpl& operator=(const ResampleTpl&) = delete;

		const X& source() const { return m_source; }

		int numImgs() const override { return 1; }
		DeviceStrategy deviceStrategy() const override { return m_source.deviceStrategy(); }
		GlExprInterface& sourceGl() override { return m_source; }
		const GlExprInterface& sourceGl() const override { return m_source; }
		const ExprInterface* exprInterface() const override { return this; }

		template <typename T>
		auto toTyped() const
		{
			using TX = decltype(m_source.template toTyped<T>());
			return ResampleTpl<TX>(m_source.template toTyped<T>(), m_matrix, m_target);
		}
		template <typename T>
		auto asTyped() const { return toTyped<T>(); }
		ResampleTpl atFrame(int) const { return *this; }
		ResampleTpl convertToSharedImgExpr(size_t) const { return *this; }
		template <typename Leaf>
		ResampleTpl bindVariable(const Leaf&) const { return *this; }
		template <typename F>
		void visitLeaves(F&& f) const { m_source.visitLeaves(f); }

		bool cpuReady(const CpuCheck&, int channels, std::string& why) const
		{
			const auto* image = m_source.image();
			if (!image)
			{
				why = "the resampling source has no CPU copy of the target's pixel type";
				return false;
			}
			const ImageDescriptor& d = image->descriptor();
			if (d.width < 1 || d.height < 1 || d.slices < 1)
			{
				why = "the resampling source is empty";
				return false;
			}
			if (channels > d.channels)
			{
				why = "the resampling source has " + std::to_string(d.channels) + " channels where " + std::to_string(channels) + " are read";
				return false;
			}
			m_dims = d.dimensions();
			return true;
		}

		double valueAt(const PixelPos& p, int c) const
		{
			const Eigen::Vector4d q = m_matrix * Eigen::Vector4d(p.x, p.y, p.z, 1.0);
			PixelPos s;
			s.x = nearest(q[0], m_dims[0]);
			s.y = nearest(q[1], m_dims[1]);
			s.z = nearest(q[2], m_dims[2]);
			s.pixel = (int64_t(s.z) * m_dims[1] + s.y) * m_dims[0] + s.x;
			return m_source.valueAt(s, c);
		}

	private:
		/// Rounded half away from zero, then clamped to [0, n − 1] (NaN reads index 0).
		static int nearest(double v, int n)
		{
			const double r = std::round(v);
			if (!(r > 0.0))
				return 0;
			return r >= double(n - 1) ? n - 1 : int(r);
		}

		X m_source;
		// Source dimensions, read by cpuReady before the loop starts.
		mutable Eigen::Vector3i m_dims = Eigen::Vector3i::Ones();
	};
}

namespace Ostrelan::ImageMath
{
	/// The source leaf read on the target grid (both grids placed in the world).
	template <typename X>
	internal::ResampleTpl<X> resample(const ExprBaseTpl<X>& source, const ImageDescriptorWorld& sourceGrid, const ImageDescriptorWorld& targetGrid)
	{
		return internal::ResampleTpl<X>(source.derived(), sourceGrid, targetGrid);
	}
}
