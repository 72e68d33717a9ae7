#include "host/gui/ViewGroup.h"

#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/Interaction3D.h"
#include "host/gui/SliceBrowsing.h"
#include "host/gui/View.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <QGridLayout>

#include <algorithm>
#include <cmath>

namespace Ostrelan
{
	ViewGroup::ViewGroup(GUI::DisplayBase* display, QWidget* parent)
		: QWidget(parent)
	{
		auto* grid = new QGridLayout(this);
		grid->setContentsMargins(0, 0, 0, 0);
		grid->setSpacing(2);
		// Axial (x right, y down), coronal (x right, z up), sagittal (y right, z up).
		const Eigen::Matrix3d axes[3] = {
			Eigen::Matrix3d::Identity(),
			(Eigen::Matrix3d() << 1, 0, 0, 0, 0, 1, 0, -1, 0).finished(),
			(Eigen::Matrix3d() << 0, 0, -1, 1, 0, 0, 0, -1, 0).finished(),
		};
		for (int i = 0; i < 3; ++i)
		{
			auto* view = new ImageView2D(display, this);
			view->setObjectName(QString("mprView%1").arg(i));
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			pose.block<3, 3>(0, 0) = axes[i];
			view->sliceView()->setMatrix(pose);
			view->sliceView()->slice().setShowsVolumeSlice(true);
			// Wheel and Page Up/Down browse the slices, the right button windows, the pointer reads values.
			view->addInteraction(std::make_unique<SliceBrowsing>(view));
			view->setMouseTracking(true);
			m_views.push_back(view);
			grid->addWidget(view, i / 2, i % 2);
		}
		auto* view3D = new GUI::View(std::make_unique<GlVolumeView>(), display, this);
		// The user turns, moves and zooms the 3-D camera with the mouse.
		view3D->addInteraction(std::make_unique<Interaction3D>(view3D), -1);
		view3D->setObjectName("view3D");
		m_views.push_back(view3D);
		grid->addWidget(view3D, 1, 1);
	}

	GUI::View* ViewGroup::view(int index) const
	{
		return index >= 0 && index < int(m_views.size()) ? m_views[size_t(index)] : nullptr;
	}

	std::vector<GUI::View*> ViewGroup::views() const { return m_views; }

	void ViewGroup::addObject(GlObject* object)
	{
		for (GUI::View* view : m_views)
		{
			view->glView()->addObject(object);
			view->requestUpdate();
		}
	}

	void ViewGroup::removeObject(GlObject* object)
	{
		for (GUI::View* view : m_views)
		{
			view->glView()->removeObject(object);
			view->requestUpdate();
		}
	}

	namespace
	{
		/// The point moved along the slice normal onto the nearest voxel centre (the upper one of two at the
		/// same distance), so that the first slice shown is one voxel, not a mix of two, and the first
		/// step of the wheel moves to the next slice number.
		Eigen::Vector3d onVoxelCentre(const SharedImageSet& set, const Eigen::Vector3d& point, const Eigen::Vector3d& normal)
		{
			const SharedImage* image = set.get();
			const Eigen::Vector3d d = image->worldToPixelMatrix().block<3, 3>(0, 0) * normal.normalized();
			int k = 0;
			d.cwiseAbs().maxCoeff(&k);
			if (std::abs(d[k]) < 1e-12)
				return point;
			const double p = image->worldToPixel(point)[k];
			const double target = std::clamp(std::floor(p + 0.5), 0.0, double(image->dimensions()[k] - 1));
			return point + normal.normalized() * ((target - p) / d[k]);
		}
	}

	void ViewGroup::fitTo(const SharedImageSet& set)
	{
		const Geometry::AlignedBox box = GUI::View::worldBounds(set);
		if (box.isEmpty())
			return;
		const Eigen::Vector3d centre = box.center(), extent = box.extent();
		for (int i = 0; i < 3; ++i)
		{
			auto* slice = static_cast<GlSliceView*>(m_views[size_t(i)]->glView());
			Eigen::Matrix4d pose = slice->matrix();
			pose.block<3, 1>(0, 3) = centre;
			if (GUI::View::isVolume(set))
				pose.block<3, 1>(0, 3) = onVoxelCentre(set, centre, pose.block<3, 1>(0, 2));
			slice->setMatrix(pose);
			const Eigen::Matrix3d axes = pose.block<3, 3>(0, 0);
			slice->slice().slice().sizes =
				Eigen::Vector2d(std::abs(axes.col(0).dot(extent)), std::abs(axes.col(1).dot(extent))) / 2.0;
			m_views[size_t(i)]->requestUpdate();
		}
		static_cast<GlVolumeView*>(m_views[3]->glView())->lookAt(box);
		m_views[3]->requestUpdate();
	}
}
