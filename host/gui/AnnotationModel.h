#pragma once

#include "host/core/Signal.h"

#include <memory>
#include <utility>
#include <vector>

namespace Ostrelan
{
	class Data;
	class GlObject;
	class Manipulator;

	/// The main window's annotations, listed per data. The model owns them; the annotations of a data are
	/// destroyed when the data are (after `signalAboutToBeRemoved` for each, so that whoever shows one can
	/// take it out of the views first).
	class AnnotationModel : public SignalReceiver
	{
	public:
		AnnotationModel();
		~AnnotationModel();
		AnnotationModel(const AnnotationModel&) = delete;
		AnnotationModel& operator=(const AnnotationModel&) = delete;

		/// Adds an annotation of the data (null data: refused, null returned); gives the annotation.
		GlObject* add(Data* data, std::unique_ptr<GlObject> annotation);
		/// Removes and destroys an annotation; false when the model does not hold it.
		bool remove(GlObject* annotation);
		/// The annotations of the data in adding order: with `includeHidden` all, otherwise the visible ones.
		std::vector<GlObject*> getAnnotations(const Data* data, bool includeHidden) const;
		/// The data an annotation belongs to (null when unknown).
		Data* dataOf(const GlObject* annotation) const;
		int size() const { return int(m_entries.size()); }

		/// The manipulator that fits the object: points, lines, circles and arrows (point-based annotations)
		/// get a `PointBasedAnnotationManipulator`, boxes a `BoxAnnotationManipulator`, meshes a
		/// `MeshManipulator`; other objects none (null).
		static std::unique_ptr<Manipulator> createDefaultManipulator(GlObject* object);

		Signal<GlObject*> signalAdded;
		Signal<GlObject*> signalAboutToBeRemoved;

	private:
		void dataDeleted(Data* data);
		std::vector<std::pair<Data*, std::unique_ptr<GlObject>>> m_entries;
	};
}
