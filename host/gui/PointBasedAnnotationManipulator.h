#pragma once

#include "host/core/Signal.h"
#include "host/gui/Manipulator.h"

#include <Eigen/Core>

namespace Ostrelan
{
	class GlPointBasedAnnotation;

	/// Places and drags the points of a point-based annotation.
	/// - Mode 1 (place): a left click places a point where the pointer is, on the plane of a slice view or,
	///   in other views, at the depth of the annotation's points (the view's mid depth without points).
	///   The first click of a placement starts the point list afresh; once the annotation's required
	///   number of points is placed the mode turns to 0 (an annotation without a required number stays
	///   in mode 1 until Enter or a double click). Each placed point: `signalPointPlaced` and code 0.
	/// - Mode 0 (edit): a left press within 6 pixels of a point selects it and starts a drag (code 2);
	///   moves shift it by the unprojected pointer offset at its depth (code 0 each); the release ends
	///   the drag (code 3). Delete or Backspace with a selected point: an annotation of one point is
	///   deleted by the user (mode 2, code 0, whose owner removes it); otherwise the point is taken out
	///   (code 0, index of the removed point).
	class PointBasedAnnotationManipulator : public Manipulator
	{
	public:
		explicit PointBasedAnnotationManipulator(GlPointBasedAnnotation* annotation);

		void setInteractionMode(int mode, bool notify) override;
		/// The selected point (-1: none).
		int selectedPoint() const { return m_selected; }
		void draw(const GlView& view) override;

		/// (index, world position) of a point the user placed.
		Signal<int, Eigen::Vector3d> signalPointPlaced;

	protected:
		bool handle(ViewEvent& event) override;

	private:
		GlPointBasedAnnotation* annotation() const;
		int pick(const ViewEvent& event) const;
		double placementDepth(const ViewEvent& event) const;

		int m_selected = -1;
		int m_dragged = -1;
		int m_placed = 0;
		Eigen::Vector3d m_startPoint = Eigen::Vector3d::Zero();
		Eigen::Vector2d m_pressWindow = Eigen::Vector2d::Zero();
	};
}
