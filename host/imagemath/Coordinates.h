#pragma once

#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/ExprInterface.h"
#include "host/imagemath/GlExprInterface.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan::ImageMath
{
	namespace internal
	{
		/// State of a coordinates leaf: per image its description and the affine map from the pixel index
		/// (x, y, z, 1) to the chosen coordinates, and the coordinate type.
		class CoordinatesImpl
		{
		public:
			CoordinatesImpl(std::vector<ImageDescriptor> descriptors, std::vector<Eigen::Matrix4d> imageToWorld, CoordinateType type);
			/// Coordinates of pixel index (x, y, z) of image i; channel 3 and above read 1. Only the asked row of
			/// the map, in the order of a matrix-vector product: a CPU mask asks this for every pixel and
			/// channel, and the whole product per call was most of a crop mask's time in unoptimised builds.
			double value(size_t image, int x, int y, int z, int channel) const
			{
				if (channel >= 3)
					return 1.0;
				const Eigen::Matrix4d& m = m_maps[image];
				return m(channel, 0) * x + m(channel, 1) * y + m(channel, 2) * z + m(channel, 3);
			}
			const std::vector<ImageDescriptor>& descriptors() const { return m_descriptors; }
			const std::vector<Eigen::Matrix4d>& imageToWorld() const { return m_imageToWorld; }
			const std::vector<Eigen::Matrix4d>& pixelMaps() const { return m_maps; }
			CoordinateType coordinateType() const { return m_type; }

		protected:
			std::vector<ImageDescriptor> m_descriptors;
			std::vector<Eigen::Matrix4d> m_imageToWorld;
			std::vector<Eigen::Matrix4d> m_maps;
			CoordinateType m_type;
		};

		/// GPU side: "vec3 id = (id_map[k] * vec4(floor(texCoord * id_size[k]), 1.0)).xyz" for position k of the
		/// pass.
		class CoordinatesGl : public GlExprInterface
		{
		public:
			std::string evalString(bool tag) const override;
			void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override;
			void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
			void getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
			int setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;
			std::vector<const GlExprInterface*> children() const override { return {}; }
			std::vector<GlExprInterface*> children() override { return {}; }
			std::string glslType() const override { return "vec3"; }

		protected:
			CoordinatesGl() = default;
			CoordinatesGl(const CoordinatesGl&) : GlExprInterface() {}
			virtual const CoordinatesImpl& state() const = 0;

		private:
			mutable std::string m_identifier = "uninitialized";
			mutable std::string m_prefix;
			mutable bool m_owner = false;
		};
	}

	/// The coordinates of every pixel (three channels x, y, z; channel 3 and above read 1) of an image or of
	/// every frame of a set, in world, image (mm), texture or pixel-index coordinates. Made by
	/// makeCoordinates; it reads no pixel values, so it runs on either device.
	template <typename Source>
	class Coordinates : public ExprBaseTpl<Coordinates<Source>>, public internal::CoordinatesImpl, public ExprInterface, public internal::CoordinatesGl
	{
	public:
		static constexpr bool isSet = internal::SourceTraits<Source>::isSet;
		static constexpr int kind = isSet ? 2 : 1;
		static constexpr bool isDynamic = false;
		static constexpr bool hasVariable = false;

		Coordinates(std::vector<ImageDescriptor> descriptors, std::vector<Eigen::Matrix4d> imageToWorld, CoordinateType type)
			: internal::CoordinatesImpl(std::move(descriptors), std::move(imageToWorld), type)
		{
		}
		Coordinates(const Coordinates&) = default;
		Coordinates& operator=(const Coordinates&) = delete;

		ImageDescriptor imgDesc() const override
		{
			ImageDescriptor d = m_descriptors.empty() ? ImageDescriptor(PixelType::Double, 0, 0, 0, 3) : m_descriptors.front();
			d.pixelType = PixelType::Double;
			d.channels = 3;
			return d;
		}
		int numImgs() const override { return isSet ? int(m_descriptors.size()) : 1; }
		DeviceStrategy deviceStrategy() const override { return DeviceStrategy::Any; }
		const ExprInterface* exprInterface() const override { return this; }

		template <typename U>
		Coordinates toTyped() const { return *this; }
		template <typename U>
		Coordinates asTyped() const { return *this; }
		auto atFrame(int i) const
		{
			if constexpr (isSet)
			{
				const size_t n = m_descriptors.size();
				const size_t k = n == 1 ? 0 : size_t(i);
				if (k >= n)
					return Coordinates<const SharedImage>({}, {}, m_type);
				return Coordinates<const SharedImage>({m_descriptors[k]}, {m_imageToWorld[k]}, m_type);
			}
			else
				return *this;
		}
		auto convertToSharedImgExpr(size_t i) const { return atFrame(int(i)); }
		template <typename L>
		Coordinates bindVariable(const L&) const { return *this; }
		template <typename F>
		void visitLeaves(F&&) const {}

		bool cpuReady(const internal::CpuCheck&, int, std::string& why) const
		{
			if (!m_descriptors.empty())
				return true;
			why = "a coordinates leaf has no image";
			return false;
		}
		double valueAt(const internal::PixelPos& p, int c) const { return value(0, p.x, p.y, p.z, c); }

	private:
		const internal::CoordinatesImpl& state() const override { return *this; }
	};

	/// The coordinates leaf of a set (one description and matrix per frame) or of one image.
	Coordinates<const SharedImageSet> makeCoordinates(const SharedImageSet& set, CoordinateType type);
	Coordinates<const SharedImage> makeCoordinates(const SharedImage& image, CoordinateType type);
}
