/*
 * Holds annotations in one list of pairs, each tying an owned GlObject to the data it was added
 * for. Queries scan that list, so results follow adding order. Removal, whether asked for directly
 * or set off by the data's deletion, goes through remove, which signals before it destroys.
 */
#include "host/gui/AnnotationModel.h"

#include "host/gl/GlBox.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlPointBasedAnnotation.h"
#include "host/gui/BoxAnnotationManipulator.h"
#include "host/gui/InteractiveObject.h"
#include "host/gui/MeshManipulator.h"
#include "host/gui/PointBasedAnnotationManipulator.h"
#include "host/lib/Data.h"

#include <algorithm>

namespace Ostrelan
{
	AnnotationModel::AnnotationModel() = default;

	AnnotationModel::~AnnotationModel()
	{
		// Connections are cut before the entries are destroyed, so a deletion signal cannot reach
		// a half-destroyed model.
		disconnectAll();
	}

	GlObject* AnnotationModel::add(Data* data, std::unique_ptr<GlObject> annotation)
	{
		if (!data || !annotation)
			return nullptr;
		// Annotations of the same data share a connection: the deletion signal is connected only
		// when the data has no entry yet.
		const bool known = std::any_of(m_entries.begin(), m_entries.end(), [data](const auto& e) { return e.first == data; });
		if (!known)
			data->signalDeleted.connect(this, [this](Data* d) { dataDeleted(d); });
		// Taken before the move below empties the unique_ptr.
		GlObject* raw = annotation.get();
		m_entries.emplace_back(data, std::move(annotation));
		signalAdded.emitSignal(raw);
		return raw;
	}

	bool AnnotationModel::remove(GlObject* annotation)
	{
		auto it = std::find_if(m_entries.begin(), m_entries.end(), [annotation](const auto& e) { return e.second.get() == annotation; });
		if (it == m_entries.end())
			return false;
		signalAboutToBeRemoved.emitSignal(annotation);
		// Found again: a receiver may have changed the list.
		it = std::find_if(m_entries.begin(), m_entries.end(), [annotation](const auto& e) { return e.second.get() == annotation; });
		if (it == m_entries.end())
			return false;
		// Ownership moves out before the erase, so the annotation is destroyed only after the list
		// no longer holds it.
		std::unique_ptr<GlObject> gone = std::move(it->second);
		m_entries.erase(it);
		return true;
	}

	void AnnotationModel::dataDeleted(Data* data)
	{
		// Collected first because remove erases entries, which would break a loop over them. If a
		// receiver has already removed one, remove finds no matching pointer and returns false.
		std::vector<GlObject*> list;
		for (const auto& e : m_entries)
			if (e.first == data)
				list.push_back(e.second.get());
		for (GlObject* a : list)
			remove(a);
	}

	std::vector<GlObject*> AnnotationModel::getAnnotations(const Data* data, bool includeHidden) const
	{
		std::vector<GlObject*> list;
		for (const auto& e : m_entries)
			if (e.first == data && (includeHidden || e.second->visible()))
				list.push_back(e.second.get());
		return list;
	}

	Data* AnnotationModel::dataOf(const GlObject* annotation) const
	{
		for (const auto& e : m_entries)
			if (e.second.get() == annotation)
				return e.first;
		return nullptr;
	}

	std::unique_ptr<Manipulator> AnnotationModel::createDefaultManipulator(GlObject* object)
	{
		// A wrapper is replaced by the object inside it, which the manipulator then edits. A null
		// object fails each cast and gives null.
		if (auto* interactive = dynamic_cast<InteractiveObject*>(object))
			object = interactive->object();
		if (auto* points = dynamic_cast<GlPointBasedAnnotation*>(object))
			return std::make_unique<PointBasedAnnotationManipulator>(points);
		if (auto* box = dynamic_cast<GlBox*>(object))
			return std::make_unique<BoxAnnotationManipulator>(box);
		if (auto* mesh = dynamic_cast<GlMesh*>(object))
			return std::make_unique<MeshManipulator>(mesh, 0);
		return nullptr;
	}
}
