#include "host/gui/SliceBrowsing.h"

#include "host/gl/GlSliceView.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/QtHelpers.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <QMainWindow>
#include <QPainter>
#include <QSlider>
#include <QStatusBar>

#include <algorithm>
#include <cmath>

namespace Ostrelan
{
	namespace
	{
		/// One wheel notch in degrees.
		constexpr double kNotch = 15.0;
		/// Pixels of drag per window width.
		constexpr double kDragPixels = 256.0;

		/// The world axis most parallel to a slice normal (0 x, 1 y, 2 z).
		int worldAxis(const Eigen::Vector3d& normal)
		{
			int k = 0;
			normal.cwiseAbs().maxCoeff(&k);
			return k;
		}

		const char* axisName(const Eigen::Vector3d& normal)
		{
			const int k = worldAxis(normal);
			return k == 0 ? "x" : (k == 1 ? "y" : "z");
		}

		/// Shows a read-out in the view's main window's status bar; an empty one takes the last one away
		/// (a stale value would be read as the one under the pointer), other messages stay.
		void postReadout(QWidget* view, QString& last, const QString& text)
		{
			auto* window = qobject_cast<QMainWindow*>(view->window());
			if (text.isEmpty())
			{
				if (window && !last.isEmpty() && window->statusBar()->currentMessage() == last)
					window->statusBar()->clearMessage();
				last.clear();
				return;
			}
			last = text;
			if (window)
				window->statusBar()->showMessage(last);
		}

		/// Shows the read-out of a probe, or takes the last one away when there is none.
		template <typename Probe, typename Describe>
		void postProbe(QWidget* view, QString& last, const std::optional<Probe>& probe, Describe describe)
		{
			postReadout(view, last, probe ? describe(*probe) : QString());
		}

		/// The steps a browsing event asks for: whole wheel notches (turned up: positive), Page Up and the
		/// Up and Right arrows one, Page Down and the Down and Left arrows minus one (as a slider's keys go);
		/// 0 for any other event.
		int browsingSteps(const ViewEvent& event)
		{
			if (event.type == ViewEvent::Type::Wheel)
				return int(std::lround(event.wheelDegrees / kNotch));
			if (event.type == ViewEvent::Type::KeyPress)
			{
				if (event.key == Qt::Key_PageUp || event.key == Qt::Key_Up || event.key == Qt::Key_Right)
					return 1;
				return event.key == Qt::Key_PageDown || event.key == Qt::Key_Down || event.key == Qt::Key_Left ? -1 : 0;
			}
			return 0;
		}

		/// The image pixel under a widget position, in the plane of the view's slice.
		Eigen::Vector3d pixelUnder(ImageView2D& view, const SharedImage& image, const QPointF& widgetPos, Eigen::Vector3d* world)
		{
			ViewEvent event;
			view.prepareEvent(event, widgetPos);
			const Eigen::Vector3d centre = view.sliceView()->matrix().block<3, 1>(0, 3);
			const double depth = event.state.project(centre).z();
			const Eigen::Vector3d w = event.state.unproject(Eigen::Vector3d(event.window.x(), event.window.y(), depth));
			if (world)
				*world = w;
			return image.worldToPixel(w);
		}

		/// The first channel's value at a voxel inside the image, as the data mean it (the stored number
		/// through the image's shift and scale: an HU volume kept as (HU + 1024) · 4 reads in HU); none
		/// outside or without a CPU copy.
		std::optional<double> valueAt(const SharedImage& image, const Eigen::Vector3i& voxel)
		{
			const Eigen::Vector3i dims = image.dimensions();
			for (int k = 0; k < 3; ++k)
				if (voxel[k] < 0 || voxel[k] >= dims[k])
					return std::nullopt;
			const MemImage* mem = image.mem();
			if (!mem)
				return std::nullopt;
			const size_t channels = size_t(std::max(1, mem->descriptor().channels));
			const size_t index =
				((size_t(voxel.z()) * size_t(dims.y()) + size_t(voxel.y())) * size_t(dims.x()) + size_t(voxel.x())) * channels;
			return mem->storageToOriginal(mem->valueDouble(index));
		}
	}

	SliceBrowsing::SliceBrowsing(ImageView2D* view)
		: Interaction(view)
		, m_imageView(view)
	{
		view->addOverlay(this);
	}

	SliceBrowsing::~SliceBrowsing()
	{
		if (m_imageView)
			m_imageView->removeOverlay(this);
	}

	SharedImageSet* SliceBrowsing::volume() const
	{
		// With several volumes in the view, the one drawn over the others: what the user sees is what a drag
		// windows and the pointer reads (the Display dock goes by the same rule).
		return dynamic_cast<SharedImageSet*>(m_imageView->dataOnTop([](const Data* d) {
			const auto* set = dynamic_cast<const SharedImageSet*>(d);
			return set && !set->empty() && GUI::View::isVolume(*set);
		}));
	}

	int SliceBrowsing::normalAxis(const SharedImageSet& set, Eigen::Vector3d* pixelNormal) const
	{
		const Eigen::Vector3d normal = m_imageView->sliceView()->matrix().block<3, 1>(0, 2).normalized();
		const Eigen::Vector3d d = set.get()->worldToPixelMatrix().block<3, 3>(0, 0) * normal;
		int k = 0;
		d.cwiseAbs().maxCoeff(&k);
		if (pixelNormal)
			*pixelNormal = d;
		return k;
	}

	bool SliceBrowsing::step(int voxels)
	{
		SharedImageSet* set = volume();
		if (!set)
			return false;
		Eigen::Vector3d d;
		const int k = normalAxis(*set, &d);
		if (std::abs(d[k]) < 1e-12)
			return false;
		GlSliceView* slice = m_imageView->sliceView();
		Eigen::Matrix4d pose = slice->matrix();
		const Eigen::Vector3d centre = pose.block<3, 1>(0, 3);
		const Eigen::Vector3d pixel = set->get()->worldToPixel(centre);
		const int dims = set->get()->dimensions()[k];
		// Positive steps go towards the larger world coordinate of the axis the view looks along, whichever
		// way the view's normal points (the sagittal view looks along -x), so the wheel turns the same way in
		// every view. From voxel centre to voxel centre; a slice between two voxels goes to the nearer one of
		// the step's direction first.
		const Eigen::Vector3d worldNormal = slice->matrix().block<3, 1>(0, 2).normalized();
		const double towardsLarger = worldNormal[worldAxis(worldNormal)] > 0 ? 1.0 : -1.0;
		const double steps = double(voxels) * towardsLarger * (d[k] > 0 ? 1.0 : -1.0);
		const double p = pixel[k];
		const double from = std::abs(p - std::round(p)) < 1e-6 ? std::round(p) : (steps > 0 ? std::floor(p) : std::ceil(p));
		const double target = std::clamp(from + steps, 0.0, double(dims - 1));
		const Eigen::Vector3d normal = pose.block<3, 1>(0, 2).normalized();
		pose.block<3, 1>(0, 3) = centre + normal * ((target - pixel[k]) / d[k]);
		slice->setMatrix(pose);
		m_imageView->requestUpdate();
		// The voxel under a still pointer changed with the slice.
		if (m_pointer)
			showReadout(*m_pointer);
		return true;
	}

	int SliceBrowsing::sliceIndex() const
	{
		SharedImageSet* set = volume();
		if (!set)
			return -1;
		const int k = normalAxis(*set, nullptr);
		const Eigen::Vector3d pixel = set->get()->worldToPixel(m_imageView->sliceView()->matrix().block<3, 1>(0, 3));
		return int(std::clamp(std::round(pixel[k]), 0.0, double(set->get()->dimensions()[k] - 1)));
	}

	int SliceBrowsing::sliceCount() const
	{
		SharedImageSet* set = volume();
		return set ? set->get()->dimensions()[normalAxis(*set, nullptr)] : 0;
	}

	double SliceBrowsing::slicePosition() const
	{
		const Eigen::Matrix4d pose = m_imageView->sliceView()->matrix();
		return pose(worldAxis(pose.block<3, 1>(0, 2)), 3);
	}

	QString SliceBrowsing::sliceText() const
	{
		if (!volume())
			return {};
		const Eigen::Vector3d normal = m_imageView->sliceView()->matrix().block<3, 1>(0, 2);
		return QString("%1/%2  %3 %4 mm")
			.arg(sliceIndex() + 1)
			.arg(sliceCount())
			.arg(axisName(normal))
			.arg(slicePosition(), 0, 'f', 2);
	}

	std::optional<SliceBrowsing::Probe> SliceBrowsing::probe(const QPointF& widgetPos) const
	{
		SharedImageSet* set = volume();
		if (!set)
			return std::nullopt;
		Probe probe;
		const SharedImage* image = set->get();
		const Eigen::Vector3d pixel = pixelUnder(*m_imageView, *image, widgetPos, &probe.world);
		for (int k = 0; k < 3; ++k)
			probe.voxel[k] = int(std::round(pixel[k]));
		const std::optional<double> value = valueAt(*image, probe.voxel);
		if (!value)
			return std::nullopt;
		probe.value = *value;
		return probe;
	}

	void SliceBrowsing::showReadout(const QPointF& widgetPos)
	{
		postProbe(m_imageView, m_readout, probe(widgetPos), [](const Probe& p) {
			return QString("value %1 at voxel (%2, %3, %4), (%5, %6, %7) mm")
				.arg(p.value, 0, 'g', 6)
				.arg(p.voxel.x())
				.arg(p.voxel.y())
				.arg(p.voxel.z())
				.arg(p.world.x(), 0, 'f', 2)
				.arg(p.world.y(), 0, 'f', 2)
				.arg(p.world.z(), 0, 'f', 2);
		});
	}

	bool SliceBrowsing::handle(ViewEvent& event)
	{
		const QPointF pos(event.widget.x() + 0.5, event.widget.y() + 0.5);
		switch (event.type)
		{
		case ViewEvent::Type::Wheel:
		case ViewEvent::Type::KeyPress:
		{
			const int steps = browsingSteps(event);
			return steps != 0 && step(steps);
		}
		case ViewEvent::Type::Press:
		{
			const bool right = event.button == Qt::RightButton && event.modifiers == Qt::NoModifier;
			const bool shiftLeft = event.button == Qt::LeftButton && event.modifiers == Qt::ShiftModifier;
			SharedImageSet* set = volume();
			if ((!right && !shiftLeft) || !set)
				return false;
			const DisplayOptions2d& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set);
			m_windowing = true;
			m_dragStart = pos;
			m_startLevel = options.level();
			m_startWindow = options.window();
			return true;
		}
		case ViewEvent::Type::Move:
			if (m_windowing)
			{
				SharedImageSet* set = volume();
				if (!set)
				{
					m_windowing = false;
					return false;
				}
				const double unit = std::max(std::abs(m_startWindow), 1e-6) / kDragPixels;
				DisplayOptions2d& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set);
				options.setWindow(std::max(m_startWindow + (pos.x() - m_dragStart.x()) * unit, 1e-6));
				options.setLevel(m_startLevel + (pos.y() - m_dragStart.y()) * unit);
				// Every view of the volume shows the new window.
				if (QWidget* group = m_imageView->parentWidget())
					for (InteractiveView* view : group->findChildren<InteractiveView*>())
						view->requestUpdate();
				return true;
			}
			if (event.buttons == 0)
			{
				m_pointer = pos;
				showReadout(pos);
			}
			return false;
		case ViewEvent::Type::Release:
			if (!m_windowing)
				return false;
			m_windowing = false;
			return true;
		default:
			return false;
		}
	}

	void SliceBrowsing::paint(QPainter& painter, const QRect& rect)
	{
		QtHelpers::drawCaption(painter, rect, sliceText());
	}

	FrameBrowsing::FrameBrowsing(ImageView2D* view, QSlider* frameSlider)
		: Interaction(view)
		, m_imageView(view)
		, m_slider(frameSlider)
	{
	}

	SharedImageSet* FrameBrowsing::framesOnDisplay(const std::vector<Data*>& visible, const QSlider* slider)
	{
		// With two sets in the view, what is read and captioned is the set the slider moves, not whichever
		// comes first in the view's (unordered) list.
		const quintptr stepped = slider ? slider->property(kSliderSetProperty).value<quintptr>() : 0;
		SharedImageSet* first = nullptr;
		for (Data* d : visible)
			if (auto* set = dynamic_cast<SharedImageSet*>(d); set && !set->empty() && !GUI::View::isVolume(*set))
			{
				if (quintptr(set) == stepped)
					return set;
				if (!first)
					first = set;
			}
		return first;
	}

	SharedImageSet* FrameBrowsing::frames() const { return framesOnDisplay(m_imageView->visibleData(), m_slider); }

	int FrameBrowsing::frameIndex() const
	{
		SharedImageSet* set = frames();
		if (!set)
			return -1;
		const int frame = m_imageView->sliceView()->frame();
		return std::clamp(frame < 0 ? set->focusIndex() : frame, 0, set->size() - 1);
	}

	bool FrameBrowsing::step(int count)
	{
		SharedImageSet* set = frames();
		if (!set || count == 0)
			return false;
		const int target = std::clamp(frameIndex() + count, 0, set->size() - 1);
		// The slider shows the frame in every 2-D view and focuses it in the set; without one (a view of
		// its own) the view alone moves.
		if (m_slider && m_slider->maximum() == set->size() - 1)
			m_slider->setValue(target);
		else
			m_imageView->sliceView()->setFrame(target);
		m_imageView->requestUpdate();
		if (m_pointer)
			showReadout(*m_pointer);
		return true;
	}

	std::optional<FrameBrowsing::Probe> FrameBrowsing::probe(const QPointF& widgetPos) const
	{
		SharedImageSet* set = frames();
		if (!set)
			return std::nullopt;
		Probe probe;
		probe.frame = frameIndex();
		const SharedImage* image = set->get(probe.frame);
		if (!image)
			return std::nullopt;
		const Eigen::Vector3d pixel = pixelUnder(*m_imageView, *image, widgetPos, nullptr);
		// The view draws the frame on display in its plane, whatever depth a frame of the set lies at.
		const Eigen::Vector3i voxel(int(std::round(pixel.x())), int(std::round(pixel.y())),
									image->dimensions().z() == 1 ? 0 : int(std::round(pixel.z())));
		const std::optional<double> value = valueAt(*image, voxel);
		if (!value)
			return std::nullopt;
		probe.pixel = voxel.head<2>();
		probe.value = *value;
		return probe;
	}

	void FrameBrowsing::showReadout(const QPointF& widgetPos)
	{
		postProbe(m_imageView, m_readout, probe(widgetPos), [this](const Probe& p) {
			return QString("value %1 at pixel (%2, %3) of frame %4/%5")
				.arg(p.value, 0, 'g', 6)
				.arg(p.pixel.x())
				.arg(p.pixel.y())
				.arg(p.frame + 1)
				.arg(frames()->size());
		});
	}

	bool FrameBrowsing::handle(ViewEvent& event)
	{
		switch (event.type)
		{
		case ViewEvent::Type::Wheel:
		case ViewEvent::Type::KeyPress:
		{
			const int steps = browsingSteps(event);
			return steps != 0 && step(steps);
		}
		case ViewEvent::Type::Move:
			if (event.buttons == 0)
			{
				m_pointer = QPointF(event.widget.x() + 0.5, event.widget.y() + 0.5);
				showReadout(*m_pointer);
			}
			return false;
		default:
			return false;
		}
	}
}
