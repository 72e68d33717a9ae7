#pragma once

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "host/lib/MemImage.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/ml/DataElement.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Ostrelan::CT::MlSimulationTest
{
	/// The centre of voxel i of an axis of n voxels of the given size, the grid centred at the origin.
	inline double voxelCentre(int i, int n, double spacing) { return (i + 0.5 - 0.5 * n) * spacing; }

	/// A float volume of n³ voxels (spacing mm) holding a ball of the given radius and centre (mm) of value
	/// inside on outside, with an edge that ramps linearly over one voxel so that line integrals follow the
	/// ball's chords closely.
	inline std::shared_ptr<SharedImageSet> ballVolume(int n, double spacing, double radius, double inside = 1.0,
		double outside = 0.0, const Eigen::Vector3d& centre = Eigen::Vector3d::Zero())
	{
		auto image = TypedImage<float>::create(n, n, n, 1);
		image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const Eigen::Vector3d p(voxelCentre(x, n, spacing), voxelCentre(y, n, spacing), voxelCentre(z, n, spacing));
					const double w = std::clamp((radius - (p - centre).norm()) / spacing + 0.5, 0.0, 1.0);
					image->at(x, y, z) = float(outside + w * (inside - outside));
				}
		auto set = std::make_shared<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		set->setModality(Data::CT);
		return set;
	}

	struct Ball
	{
		Eigen::Vector3d centre;
		double radius;
		int label;
	};

	/// An unsigned-char label map of n³ voxels; later balls overwrite earlier ones.
	inline std::shared_ptr<SharedImageSet> labelVolume(int n, double spacing, const std::vector<Ball>& balls)
	{
		auto image = TypedImage<unsigned char>::create(n, n, n, 1);
		image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const Eigen::Vector3d p(voxelCentre(x, n, spacing), voxelCentre(y, n, spacing), voxelCentre(z, n, spacing));
					unsigned char v = 0;
					for (const Ball& b : balls)
						if ((p - b.centre).norm() <= b.radius)
							v = (unsigned char)b.label;
					image->at(x, y, z) = v;
				}
		auto set = std::make_shared<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		set->setModality(Data::LabelMap);
		return set;
	}

	/// The stored values of frame i as doubles.
	inline std::vector<double> values(const SharedImageSet& set, int i)
	{
		const MemImage* mem = set.mem(i);
		std::vector<double> v(mem->size());
		for (size_t k = 0; k < v.size(); ++k)
			v[k] = mem->valueDouble(k);
		return v;
	}

	/// A text that changes when any element, its kind, target tag, size or value changes.
	inline std::string fingerprint(const ML::DataItem& item)
	{
		std::ostringstream s;
		s.precision(17);
		for (const auto& [name, element] : item.elements())
		{
			s << name << ':' << int(element->type()) << ':' << element->isTarget() << ':' << element->batchSize() << ';';
			if (const auto* images = dynamic_cast<const ML::SISBasedElement*>(element.get()))
			{
				s << int(images->sis()->modality()) << ';';
				for (int i = 0; i < images->sis()->size(); ++i)
				{
					const ImageDescriptor& d = images->sis()->get(i)->descriptor();
					double sum = 0.0;
					double weighted = 0.0;
					const std::vector<double> v = values(*images->sis(), i);
					for (size_t k = 0; k < v.size(); ++k)
					{
						sum += v[k];
						weighted += v[k] * double(k % 97);
					}
					s << int(d.pixelType) << 'x' << d.width << 'x' << d.height << 'x' << d.slices << 'x' << d.channels << '=' << sum << '/'
					  << weighted << ';';
				}
			}
			if (const auto* points = dynamic_cast<const ML::KeypointsElement*>(element.get()))
				for (const auto& frame : points->content()->frames())
					for (const auto& channel : frame)
						for (const auto& p : channel)
							s << p.transpose() << ',';
			s << '\n';
		}
		return s.str();
	}

	/// The settings that shape the geometry, as the test gives them to the operation.
	struct GeometrySettings
	{
		int preset = 1;
		double detSizeX = 500.0;
		double detSizeY = 500.0;
		int frames = 1;
		int width = 64;
		int height = 64;
		double detRotation = 0.0;
		Eigen::Vector3d offsetTrans = Eigen::Vector3d::Zero();
		Eigen::Vector3d offsetRot = Eigen::Vector3d::Zero();
	};

	/// The legacy geometry the operation is expected to place around the volume: the simulation's preset,
	/// then detector size and rotation, then the iso-centre (the volume's centre or the given point, shifted
	/// by fractions of the volume's extent, turned by the Euler angles).
	inline ConeBeamGeometry referenceGeometry(SharedImageSet& volume, const GeometrySettings& s,
		const Eigen::Vector3d* isoCentre = nullptr)
	{
		ConeBeamSimulation simulation(*volume.get(0), nullptr);
		simulation.p_geometryPreset = ConeBeamSimulation::GeometryPreset(s.preset);
		ConeBeamGeometry g = simulation.geometry();
		g.m_pars[ConeBeamGeometry::DetSizeX] = s.detSizeX;
		g.m_pars[ConeBeamGeometry::DetSizeY] = s.detSizeY;
		g.m_pars[ConeBeamGeometry::DetRotation] = s.detRotation;
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		Eigen::Vector3d t = isoCentre ? *isoCentre : Eigen::Vector3d(volume.matrixToWorld().block<3, 1>(0, 3));
		t += volume.get(0)->descriptor().extent().cwiseProduct(s.offsetTrans);
		m.block<3, 3>(0, 0) = Pose::eulerToMat(s.offsetRot);
		m.block<3, 1>(0, 3) = t;
		g.setIsoMatrix(m.inverse());
		return g;
	}
}
