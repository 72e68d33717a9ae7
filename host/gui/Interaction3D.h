#pragma once

#include "host/gui/Interaction.h"

#include <Eigen/Core>

namespace Ostrelan
{
	/// Turns, moves and zooms the camera of a 3-D view (the view matrix, camera to world).
	/// - Rotate (action 6, left drag): the camera turns about the centre of the visible scene (the world
	///   origin without one) by rotate-sensitivity degrees per pixel: a horizontal drag about the camera's
	///   y axis, a vertical one about its x axis, so that the scene follows the pointer.
	/// - Translate (action 0, middle or right drag): the camera moves against the drag by
	///   translate-sensitivity scene units per pixel.
	/// - Zoom (wheel): each 15° notch brings the camera towards the centre by the factor 0.9^zoom
	///   (away for the other direction).
	/// A right click without drag opens the context menu ("Reset view"). The first change after
	/// construction or `reset` remembers the matrix that `reset` brings back.
	class Interaction3D : public ViewInteraction
	{
	public:
		explicit Interaction3D(InteractiveView* view);

		void setSensitivity(double rotate, double translate, double zoom);
		Eigen::Vector3d sensitivity() const { return {m_rotate, m_translate, m_zoom}; }
		/// Brings back the matrix before the first change (nothing without one); with `update` the view repaints.
		void reset(bool update = true);
		/// Sets the rotation block, or the translation column, of the view matrix.
		void setRotation(const Eigen::Matrix3d& rotation);
		void setTranslation(const Eigen::Vector3d& translation);

	protected:
		bool handle(ViewEvent& event) override;
		void fillContextMenu(QMenu& menu) override;

	private:
		Eigen::Matrix4d viewMatrix() const;
		void setViewMatrix(const Eigen::Matrix4d& matrix);
		Eigen::Vector3d centre() const;

		double m_rotate = 0.5;
		double m_translate = 1.0;
		double m_zoom = 1.0;
		bool m_haveInitial = false;
		Eigen::Matrix4d m_initial = Eigen::Matrix4d::Identity();
		int m_pressed = 0;
		bool m_dragged = false;
		Eigen::Vector2i m_pressPos = Eigen::Vector2i::Zero();
		Eigen::Matrix4d m_start = Eigen::Matrix4d::Identity();
		Eigen::Vector3d m_centre = Eigen::Vector3d::Zero();
	};
}
