#pragma once

#include "ct/data/ConeBeamDisplayOptions.h"
#include "host/core/Signal.h"
#include "host/gl/GlObject.h"

#include <Eigen/Core>

#include <memory>
#include <unordered_map>
#include <vector>

namespace Ostrelan
{
	class GlPointCloud;
	class GlSliceRendererImage;
	class PointCloud;
	class SharedImage;
	class SharedImageSet;
	namespace GL
	{
		class VertexBuffer;
	}
}

namespace Ostrelan::CT
{
	class ConeBeamGeometry;

	/// A scene object of 3-D views that shows a cone-beam acquisition: per frame the detector outline,
	/// the rays from the source to the detector corners, the source positions as points, and the
	/// projection image on its detector. On a projection set it follows the set's geometry, display
	/// options, selection and focus; on a legacy parametric geometry alone it draws outlines, rays and
	/// sources only (modes 0 and 2).
	class ConeBeamGeometryVisualisation : public SignalReceiver, public GlObject
	{
	public:
		using RenderMode3d = ConeBeamDisplayOptions::RenderMode3d;

		/// What the last draw sent to the GPU (for checks of the drawing without reading pixels).
		struct DrawRecord
		{
			int mode = -1;                                  ///< the render mode used (-1: nothing drawn)
			std::vector<Eigen::Vector3d> lineVertices;      ///< uploaded line vertices, in pairs
			std::vector<Eigen::Vector3f> lineColours;       ///< one RGB colour per vertex
			std::vector<int> outlinedFrames;                ///< frames whose outline was collected
			std::vector<int> imageFrames;                   ///< frames whose image was drawn
			int sourcePoints = 0;                           ///< source points drawn
		};

		ConeBeamGeometryVisualisation(ConeBeamGeometry& geometry, int numFrames);
		explicit ConeBeamGeometryVisualisation(SharedImageSet& set);
		~ConeBeamGeometryVisualisation() override;

		/// Without projection data only modes 0 and 2 exist (others become 2); with data that carries display
		/// options the mode is also written into them.
		void setRenderMode(RenderMode3d mode);
		RenderMode3d renderMode() const { return m_renderMode; }
		void setConeBeamData(SharedImageSet* set) { m_set = set; }
		void setNumFrames(int n) { m_numFrames = n; }
		void setRenderSource(bool on) { m_renderSource = on; }
		void setVolume(SharedImage* volume) { m_volume = volume; }

		void draw(const GlView& view) override;
		Geometry::AlignedBox bounds() const override;
		std::string typeName() const override { return "ConeBeamGeometryVisualisation"; }

		const DrawRecord& lastDraw() const { return m_record; }

	private:
		struct RenderSettings;
		struct FrameGeometry;
		struct FrameOutline;

		RenderSettings renderSettings() const;
		FrameGeometry frameGeometry(const RenderSettings& s, int i) const;
		Eigen::Vector3d sourcePosition(const FrameGeometry& g) const;
		bool frameVisible(const RenderSettings& s, int i) const;
		bool frameImageShown(const RenderSettings& s, int i) const;
		FrameOutline frameOutline(const RenderSettings& s, const FrameGeometry& g) const;
		void drawFrameImage(const GlView& view, const SharedImageSet& frame, double opacity, const FrameGeometry& g,
			const FrameOutline& outline);

		SharedImageSet* m_set = nullptr;
		SharedImage* m_volume = nullptr;
		ConeBeamGeometry* m_legacy = nullptr;
		RenderMode3d m_renderMode = ConeBeamDisplayOptions::Trajectory;
		std::unique_ptr<GlSliceRendererImage> m_sliceRenderer;
		std::unordered_map<const SharedImage*, std::unique_ptr<SharedImageSet>> m_frameImages;
		int m_numFrames = 0;
		bool m_renderSource = true;
		std::unique_ptr<GL::VertexBuffer> m_lineBuffer;
		std::unique_ptr<PointCloud> m_sourcePoints;
		std::unique_ptr<GlPointCloud> m_sourcePointObject;
		DrawRecord m_record;
	};
}
