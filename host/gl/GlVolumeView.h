#pragma once

#include "host/gl/GlView.h"
#include "host/lib/Geometry.h"

#include <Eigen/Core>

#include <string>

namespace Ostrelan
{
	/// A 3-D view: a perspective camera (vertical field of view of 30°) whose placement is the view
	/// matrix (camera to world; the camera looks down its −z). Type 1.
	class GlVolumeView : public GlView
	{
	public:
		GlVolumeView();
		int type() const override { return 1; }
		std::string typeName() const override { return "VolumeView"; }
		/// Places the camera so that the box fills the view, looking along `direction` (world) with `up`.
		void lookAt(const Geometry::AlignedBox& box, const Eigen::Vector3d& direction = Eigen::Vector3d(-1, -0.6, -0.8),
			const Eigen::Vector3d& up = Eigen::Vector3d(0, 0, 1));
		/// The bounds of the visible objects.
		Geometry::AlignedBox sceneBounds() const;

	protected:
		void prepareViewState() override;
		double m_near = 1.0;
		double m_far = 10000.0;
	};
}
