#pragma once

#include <QWidget>

#include <vector>

namespace Ostrelan
{
	class GlObject;
	class SharedImageSet;

	namespace GUI
	{
		class DisplayBase;
		class View;
	}

	/// Three slice views through a volume (axial, coronal, sagittal: indices 0 to 2) and a 3-D view
	/// (index 3) in a 2 × 2 grid. Objects added to the group reach all four views.
	class ViewGroup : public QWidget
	{
		Q_OBJECT
	public:
		explicit ViewGroup(GUI::DisplayBase* display, QWidget* parent = nullptr);
		/// The view at the index; null for an index outside 0 to 3.
		GUI::View* view(int index) const;
		std::vector<GUI::View*> views() const;
		void addObject(GlObject* object);
		void removeObject(GlObject* object);
		/// Places the three slices through the centre of the image and fits the 3-D camera to it.
		void fitTo(const SharedImageSet& set);

	private:
		std::vector<GUI::View*> m_views;
	};
}
