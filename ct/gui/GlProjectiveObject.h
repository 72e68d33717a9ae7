#pragma once

#include "host/gl/GlObject.h"

#include <Eigen/Core>

#include <string>

namespace Ostrelan
{
	class ImageDescriptor;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Draws another scene object (a mesh, a point cloud, a box, a point, an annotation) into the 2-D view
	/// of an X-ray projection frame, where the frame's acquisition geometry projects it. The wrapped object
	/// is borrowed and drawn through a camera decomposed from the frame's projection combined with the
	/// view's own transform; the view's state is replaced only for the duration of each draw.
	///
	/// The 2-D view's world coordinates are the frame's image coordinates: the image centred at the origin,
	/// its extent in world units, rows growing downwards. Flat detectors are drawn in one pass; the legacy
	/// fan-beam geometry row by row (each row has its own source height) and cylindrical detectors in ten
	/// vertical strips, each corrected by a homography.
	///
	/// Owners destroy the object before the projection set and the wrapped object.
	class GlProjectiveObject : public GlObject
	{
	public:
		/// Without a projection set: the world-to-normalised-image matrix scaled to the image's extent.
		GlProjectiveObject(GlObject& object, const ImageDescriptor& image, const Eigen::Matrix4d& matrix);
		/// Through the frames of a cone-beam projection set (the focused one unless pinned by `setWhich`).
		GlProjectiveObject(GlObject& object, const SharedImageSet& projections);
		~GlProjectiveObject() override;

		GlObject& object() const { return m_object; }
		/// The frame whose geometry is used; −1 follows the set's focused frame.
		void setWhich(int which) { m_which = which; }
		int which() const { return m_which; }
		/// The projection used without projection set or cone-beam metadata (before the y flip).
		const Eigen::Matrix4d& projection() const { return m_projection; }

		void draw(const GlView& view) override;
		/// Always empty: the object takes no part in fitting a view to its scene.
		Geometry::AlignedBox bounds() const override { return {}; }
		std::string typeName() const override { return "GlProjectiveObject"; }

	private:
		GlObject& m_object;
		const SharedImageSet* m_projections = nullptr;
		Eigen::Matrix4d m_projection;
		int m_which = -1;
	};
}
