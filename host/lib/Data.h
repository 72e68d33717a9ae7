#pragma once

#include "host/core/Signal.h"
#include "host/lib/DataComponentList.h"

#include <Eigen/Core>

#include <optional>
#include <string>

namespace Ostrelan
{
	/// Base of every data object (image sets, meshes, point clouds): a name, a placement in the world,
	/// a modality and a list of data components.
	class Data
	{
	public:
		enum Kind
		{
			AnyKind = 0,   ///< matches every kind in look-ups
			Image2D = 1,   ///< one 2-D image
			Volume = 2,	   ///< one volume
			ImageSet = 3,  ///< several 2-D frames
			VolumeSet = 4, ///< several volumes
			Surface = 5,   ///< a mesh
			PointSet = 6   ///< a point cloud
		};

		enum Modality
		{
			AnyModality = 0, ///< no particular modality; matches every modality in look-ups
			XRay = 1,
			CT = 2,
			LabelMap = 8
		};

		Data();
		/// Copies name, placement, modality and components (not the signal connections).
		Data(const Data& other);
		Data& operator=(const Data& other);
		/// Announces the deletion (signalDeleted) unless a derived destructor did so already.
		virtual ~Data();

		virtual Kind kind() const { return AnyKind; }
		/// The modality, or the override when one is set.
		virtual Modality modality() const;
		void setModality(Modality m);
		/// An override takes precedence over the modality; std::nullopt removes it.
		void setModalityOverride(std::optional<Modality> m);
		std::optional<Modality> modalityOverride() const { return m_modalityOverride; }

		const std::string& name() const { return m_name; }
		void setName(const std::string& name);

		/// The transformation from the object's coordinates to world coordinates.
		virtual Eigen::Matrix4d matrixToWorld() const;
		virtual void setMatrixToWorld(const Eigen::Matrix4d& m);
		Eigen::Matrix4d matrixFromWorld() const;
		void setMatrixFromWorld(const Eigen::Matrix4d& m);
		/// The matrix from world into the object's coordinates (the inverse of matrixToWorld).
		Eigen::Matrix4d matrix() const { return matrixFromWorld(); }
		void setMatrix(const Eigen::Matrix4d& m) { setMatrixFromWorld(m); }

		/// Set-wide data components.
		DataComponentList& components() { return m_components; }
		const DataComponentList& components() const { return m_components; }

		/// Emitted when the content changed (blockable).
		Signal<Data*> signalDataChanged;
		/// Emitted from the destructor.
		Signal<Data*> signalDeleted;
		/// Emitted when the placement in the world changed.
		Signal<Data*> signalTransformationChanged;

		/// Emits signalDataChanged.
		void announceDataChanged();

		/// Whether a look-up for (kind, modality) finds this object (0 matches anything).
		bool matches(Kind k, Modality m) const;

	protected:
		/// Emits signalDeleted once. Derived destructors call it first, so that receivers still see the
		/// whole object.
		void announceDeletion();

		DataComponentList m_components;

	private:
		std::string m_name;
		Eigen::Matrix4d m_matrixToWorld = Eigen::Matrix4d::Identity();
		Modality m_modality = AnyModality;
		std::optional<Modality> m_modalityOverride;
		bool m_deletionAnnounced = false;
	};
}
