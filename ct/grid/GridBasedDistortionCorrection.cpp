#include "ct/grid/GridBasedDistortionCorrection.h"

#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/lib/DataList.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/Tensor.h"

#include <Eigen/Geometry>

#include <string>

namespace Ostrelan::CT
{
	const double GridBasedDistortionCorrection::m_paddingFactor = 0.8;
	const int GridBasedDistortionCorrection::m_resampledSize = 1024;
	const int GridBasedDistortionCorrection::m_minBeadRadiusPxOnResampled = 2;
	const int GridBasedDistortionCorrection::m_maxBeadRadiusPxOnResampled = 15;
	const int GridBasedDistortionCorrection::m_minBeadsPerFullRow = 3;
	const int GridBasedDistortionCorrection::m_maxBeadsPerFullRow = 20;

	GridBasedDistortionCorrection::GridBasedDistortionCorrection(SharedImageSet& projections)
		: m_projections(&projections)
	{
		p_beadDetectionMode.setParamType(PropertiesDetail::TypeChoice);
		p_beadDetectionMode.setAttribute("values", "HoughTransform,MorphologicalClosing,None");
		registerAction("detectGrid", "Detect grid", &GridBasedDistortionCorrection::detectGrid);
		registerAction("addMissingDetections", "Add missing detections", &GridBasedDistortionCorrection::addMissingDetections);
		prepareResampledProjections();
	}

	GridBasedDistortionCorrection::~GridBasedDistortionCorrection() = default;

	bool GridBasedDistortionCorrection::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		SharedImageSet* set = data.getImage(Data::ImageSet, Data::XRay);
		if (!set)
			return false;
		if (out)
			*out = new GridBasedDistortionCorrection(*set);
		return true;
	}

	OwningDataList GridBasedDistortionCorrection::takeOutput()
	{
		OwningDataList list;
		if (!p_debugMode.value())
			return list;
		// Sets that were never made (or were handed over before) are skipped.
		for (std::unique_ptr<SharedImageSet>* set : {&m_beadImage, &m_radonTransforms, &m_inpaintingMask})
			if (*set)
				list.add(std::move(*set));
		return list;
	}

	void GridBasedDistortionCorrection::setBeadsCenters(BeadLists beads)
	{
		m_beadCenters = std::move(beads);
		signalBeadsChanged.emitSignal();
	}

	std::pair<Tensor<1>*, Tensor<1>*> GridBasedDistortionCorrection::radonTransformPrincipalIntensity() const
	{
		return {m_radonTransformPrincipalIntensity.first.get(), m_radonTransformPrincipalIntensity.second.get()};
	}

	bool GridBasedDistortionCorrection::missingResampledProjections(const char* step) const
	{
		if (m_resampledProjections)
			return false;
		Log::log(Log::ERROR, "", std::string(step) + ": no resampled projections (construction did not finish)");
		return true;
	}

	bool GridBasedDistortionCorrection::isInsideCropRadius(const Eigen::Vector2d& world, int frame)
	{
		if (!m_resampledProjections || frame < 0 || frame >= m_resampledProjections->size())
			return false;
		const Eigen::Vector4d t =
			m_resampledProjections->get(frame)->worldToTextureMatrix() * Eigen::Vector4d(world.x(), world.y(), 0.0, 1.0);
		return (Eigen::Vector2d(t.x(), t.y()) - Eigen::Vector2d(0.5, 0.5)).norm() <= 0.4;
	}

	namespace
	{
		/// The 2-D affine part (x and y rows and columns, and the translation) of a 4 × 4 placement.
		Eigen::Matrix3d affine2d(const Eigen::Matrix4d& m)
		{
			Eigen::Matrix3d a = Eigen::Matrix3d::Identity();
			a.block<2, 2>(0, 0) = m.block<2, 2>(0, 0);
			a.block<2, 1>(0, 2) = m.block<2, 1>(0, 3);
			return a;
		}

		/// Mirrors the frame's pixels left to right and flags its CPU copy as changed.
		bool flipPixels(SharedImage& image)
		{
			MemImage* mem = image.mem();
			if (!mem || !ImageProcessing::computeFlipped(*mem, 0))
				return false;
			image.setDirtyMem();
			return true;
		}
	}

	void GridBasedDistortionCorrection::flipProjection(int frame)
	{
		if (frame < 0 || frame >= m_projections->size())
		{
			Log::log(Log::ERROR, "", "Invalid index " + std::to_string(frame) + " provided to flipProjection");
			return;
		}
		SharedImage& projection = *m_projections->get(frame);
		if (!flipPixels(projection))
		{
			Log::log(Log::ERROR, "", "Failed to flip projection " + std::to_string(frame));
			return;
		}

		if (m_beadCenters && frame < int(m_beadCenters->size()))
		{
			const int width = projection.descriptor().width;
			for (BeadDetection& d : (*m_beadCenters)[size_t(frame)])
			{
				Eigen::Vector3d p = projection.worldToPixel(Eigen::Vector3d(d.center.x(), d.center.y(), 0.0));
				p.x() = double(width - 1) - p.x();
				p.z() = 0.0;
				d.center = projection.pixelToWorld(p).head<2>();
			}
		}
		signalBeadsChanged.emitSignal();

		// Everything derived from the frame is mirrored about the projection frame's vertical centre line.
		const Eigen::Matrix4d q = projection.matrixToWorld();
		const Eigen::Matrix4d qInverse = projection.matrix();
		if (frame < int(m_latticeToBeads.size()) && m_latticeToBeads[size_t(frame)])
		{
			const Eigen::Matrix3d mirror = Eigen::Vector3d(-1.0, 1.0, 1.0).asDiagonal();
			m_latticeToBeads[size_t(frame)] = affine2d(q) * mirror * affine2d(qInverse) * *m_latticeToBeads[size_t(frame)];
		}

		const Eigen::Matrix4d mirror4 = Eigen::Vector4d(-1.0, 1.0, 1.0, 1.0).asDiagonal();
		for (std::unique_ptr<SharedImageSet>* set : {&m_resampledProjections, &m_beadImage, &m_radonTransforms})
		{
			if (!*set || frame >= (*set)->size())
				continue;
			SharedImage& derived = *(*set)->get(frame);
			if (!flipPixels(derived))
			{
				Log::log(Log::ERROR, "", "Failed to flip a derived frame of projection " + std::to_string(frame));
				continue;
			}
			// The pixels were mirrored about the frame's own centre; the frame's placement is mirrored about
			// the projection's centre line and its x axis turned back, so that its content in the world is
			// the mirror image of the old content, as the projection's is.
			derived.setMatrixToWorld(q * mirror4 * qInverse * derived.matrixToWorld() * mirror4);
		}
		signalLatticeChanged.emitSignal();
	}

	void GridBasedDistortionCorrection::prepareResampledProjections() {}
}
