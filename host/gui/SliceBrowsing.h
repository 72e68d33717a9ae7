#pragma once

#include "host/gui/Interaction.h"
#include "host/gui/InteractiveView.h"

#include <Eigen/Core>

#include <QPointF>
#include <QPointer>
#include <QString>

#include <optional>
#include <vector>

class QSlider;

namespace Ostrelan
{
	class Data;
	class ImageView2D;
	class SharedImageSet;

	/// Browsing and windowing a volume in one of the slice views of a view group, as the user does it:
	/// - the wheel (one notch) and Page Up / Page Down move the slice by one voxel along its normal, from
	///   voxel centre to voxel centre, never out of the volume; turned up (Page Up) towards the larger
	///   world coordinate in every view;
	/// - the right button, or the left button with Shift, dragged sets the window of the volume's 2-D
	///   display options: every pixel to the right widens the window by a 1/256 of its width when the drag
	///   began (to the left narrows it, never below a tiny positive width), every pixel down raises the
	///   level by the same amount (up lowers it);
	/// - moving the pointer shows the value of the voxel under it, its voxel index and its position in mm in
	///   the main window's status bar, again when the slice moves under a still pointer, and nothing once
	///   the pointer leaves the volume.
	/// As an overlay it draws the slice number (1-based, of the count along the normal) and the slice's
	/// world coordinate in mm on the axis the view looks along in the view's top-left corner.
	class SliceBrowsing : public Interaction, public InteractiveOverlay
	{
	public:
		explicit SliceBrowsing(ImageView2D* view);
		~SliceBrowsing() override;

		/// The volume the view shows: of its sets of more than one slice the one drawn on top
		/// (`GUI::View::dataOnTop`); null when none.
		SharedImageSet* volume() const;
		/// Moves the slice by the number of voxels (positive: towards the larger world coordinate of the axis
		/// the view looks along); false without a volume.
		bool step(int voxels);
		/// The slice's voxel index along the normal (0-based) and the number of slices; -1 and 0 without
		/// a volume.
		int sliceIndex() const;
		int sliceCount() const;
		/// The slice centre's world coordinate (mm) on the world axis most parallel to the normal.
		double slicePosition() const;
		/// The text the overlay draws ("12/32  z 3.50 mm"); empty without a volume.
		QString sliceText() const;

		struct Probe
		{
			Eigen::Vector3i voxel;
			Eigen::Vector3d world;
			double value = 0.0;
		};
		/// The voxel under a widget position and its value (first channel); none outside the volume or
		/// without a CPU copy.
		std::optional<Probe> probe(const QPointF& widgetPos) const;
		/// The last read-out shown in the status bar.
		const QString& lastReadout() const { return m_readout; }

		void paint(QPainter& painter, const QRect& rect) override;

	protected:
		bool handle(ViewEvent& event) override;

	private:
		void showReadout(const QPointF& widgetPos);
		/// The volume's pixel axis most parallel to the slice normal and the normal in pixel units.
		int normalAxis(const SharedImageSet& set, Eigen::Vector3d* pixelNormal) const;

		ImageView2D* m_imageView;
		bool m_windowing = false;
		QPointF m_dragStart;
		double m_startLevel = 0.0;
		double m_startWindow = 1.0;
		QString m_readout;
		/// Where the pointer last hovered, to read the voxel again when the slice moves under it.
		std::optional<QPointF> m_pointer;
	};

	/// Browsing the frames of a set of 2-D frames in a 2-D view, as the slice views browse a volume:
	/// - the wheel (one notch) and Page Up / Page Down show the next frame (turned up, Page Up) or the
	///   previous one through the display's frame slider, never beyond the set;
	/// - moving the pointer shows the value of the pixel under it in the frame on display, its pixel index
	///   and the frame number in the main window's status bar, again when the frame changes under a still
	///   pointer, and nothing once the pointer leaves the frame.
	class FrameBrowsing : public Interaction
	{
	public:
		FrameBrowsing(ImageView2D* view, QSlider* frameSlider);

		/// The set of frames the view shows: of the visible sets of 2-D frames the one the frame slider
		/// steps through, else the first; null when none.
		SharedImageSet* frames() const;
		/// The name of the frame slider's property that holds the set it steps through (its address).
		static constexpr const char* kSliderSetProperty = "framesOnDisplay";
		/// Of the visible sets of 2-D frames, the one the slider names in its property, else the first.
		static SharedImageSet* framesOnDisplay(const std::vector<Data*>& visible, const QSlider* slider);
		/// The frame on display (0-based); -1 without frames.
		int frameIndex() const;
		/// Moves the frame by the count (positive: later frames); false without frames.
		bool step(int count);

		struct Probe
		{
			Eigen::Vector2i pixel;
			int frame = 0;
			double value = 0.0;
		};
		/// The pixel of the frame on display under a widget position and its value (first channel); none
		/// outside the frame or without a CPU copy.
		std::optional<Probe> probe(const QPointF& widgetPos) const;
		/// The last read-out shown in the status bar.
		const QString& lastReadout() const { return m_readout; }

	protected:
		bool handle(ViewEvent& event) override;

	private:
		void showReadout(const QPointF& widgetPos);

		ImageView2D* m_imageView;
		QPointer<QSlider> m_slider;
		QString m_readout;
		std::optional<QPointF> m_pointer;
	};
}
