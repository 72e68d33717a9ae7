/*
 * Holds what data objects share and tells listeners about changes. Placement is stored only as the
 * matrix to world; the opposite direction is inverted on demand.
 */
#include "host/lib/Data.h"

#include <Eigen/LU>

namespace Ostrelan
{
	Data::Data()
		: m_components(this)
	{
	}

	Data::Data(const Data& other)
		: m_components(other.m_components)
		, m_name(other.m_name)
		, m_matrixToWorld(other.m_matrixToWorld)
		, m_modality(other.m_modality)
		, m_modalityOverride(other.m_modalityOverride)
	{
		// The copied list starts without an owner, so its components learn their new parent only
		// here.
		m_components.setOwner(this);
	}

	Data& Data::operator=(const Data& other)
	{
		if (this == &other)
			return *this;
		// assign keeps this object's list owner and updates components of matching kind in place.
		m_components.assign(other.m_components);
		m_name = other.m_name;
		m_matrixToWorld = other.m_matrixToWorld;
		m_modality = other.m_modality;
		m_modalityOverride = other.m_modalityOverride;
		return *this;
	}

	Data::~Data() { announceDeletion(); }

	void Data::announceDeletion()
	{
		if (m_deletionAnnounced)
			return;
		// Set before emitting, so a nested call from a receiver cannot announce twice.
		m_deletionAnnounced = true;
		signalDeleted.emitSignal(this);
	}

	Data::Modality Data::modality() const { return m_modalityOverride ? *m_modalityOverride : m_modality; }

	void Data::setModality(Modality m) { m_modality = m; }

	void Data::setModalityOverride(std::optional<Modality> m) { m_modalityOverride = m; }

	void Data::setName(const std::string& name) { m_name = name; }

	Eigen::Matrix4d Data::matrixToWorld() const { return m_matrixToWorld; }

	void Data::setMatrixToWorld(const Eigen::Matrix4d& m)
	{
		m_matrixToWorld = m;
		signalTransformationChanged.emitSignal(this);
	}

	Eigen::Matrix4d Data::matrixFromWorld() const { return matrixToWorld().inverse(); }

	void Data::setMatrixFromWorld(const Eigen::Matrix4d& m) { setMatrixToWorld(m.inverse()); }

	void Data::announceDataChanged() { signalDataChanged.emitSignal(this); }

	bool Data::matches(Kind k, Modality m) const
	{
		// Goes through modality(), so an override decides: XRay overridden with CT matches CT, not
		// XRay.
		return (k == AnyKind || kind() == k) && (m == AnyModality || modality() == m);
	}
}
