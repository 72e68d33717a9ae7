/*
 * Fits one cylinder to edge points found in the volume slices halfway between consecutive markers.
 * Each slice passes through gradient, threshold, subpixel edge location and component labelling,
 * and the surviving points of all slices are collected in image coordinates for the final fit. m_X
 * must already hold the marker positions in the volume's image coordinates, because it decides
 * which slices are read.
 */
#include "ct/calibration/ConeBeamCalibration.h"

#include "host/core/Log.h"
#include "host/lib/Geometry.h"
#include "host/lib/MemImage.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>

namespace Ostrelan::CT
{
	void ConeBeamCalibration::fitCylinder(const MemImage* volume, double* radius, Eigen::Vector3d* axisPoint,
										  Eigen::Matrix3d* rotation, double* residual)
	{
		// Without a volume the outputs keep whatever the caller put in them.
		if (!volume)
			return;
		const int width = volume->width(), height = volume->height();

		// The slices between consecutive markers along the phantom.
		std::vector<int> slices;
		const size_t N = m_phantomPoints.size();
		// Writing i + 1 < N instead of i < N - 1 keeps the unsigned arithmetic from wrapping when
		// there are no markers; fewer than two markers give no slice.
		for (size_t i = 0; i + 1 < N && i + 1 < m_X.size(); ++i)
		{
			const Eigen::Vector3d pixel = volume->imageToPixel(0.5 * (m_X[i] + m_X[i + 1]));
			// The cast drops the fraction, so a midpoint at pixel height 12.5 selects slice 12.
			slices.push_back(int(pixel.z()));
		}

		TypedImage<uint16_t> slice(width, height);
		TypedImage<float> magnitude(width, height);
		TypedImage<float> direction(width, height);
		TypedImage<uint8_t> mask(width, height);
		TypedImage<uint16_t> labels(width, height);
		TypedImage<float> locations(width, height, 1, 2);

		std::vector<Eigen::Vector3d> points;
		for (const int z : slices)
		{
			// A midpoint outside the volume has no slice to look at.
			if (z < 0 || z >= volume->slices())
				continue;
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
				{
					// Clamped into the 16-bit range, fractions dropped.
					const double v = volume->valueDouble(volume->index(x, y, z, 0));
					// NaN is replaced first because std::clamp would let it through and converting
					// it to an integer is undefined. A value of 70000.3 becomes 65535 and -5.7
					// becomes 0.
					slice.at(x, y) = uint16_t(std::isnan(v) ? 0.0 : std::clamp(std::trunc(v), 0.0, 65535.0));
				}
			Vision::computeGradientMagnitude(&slice, &magnitude, true, &direction);
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
					if (!(double(magnitude.at(x, y)) > 0.6))
						magnitude.at(x, y) = 0.0f;
			Vision::computeSubpixelEdgeLocation(&magnitude, &direction, &locations);
			// The connected-component step labels the pixels equal to 1.
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
					mask.at(x, y) = magnitude.at(x, y) > 0.0f ? 1 : 0;
			Vision::findConnectedComponents(&mask, &labels, 1, 10);

			std::vector<Eigen::Vector2d> circlePoints;
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
				{
					// Only the component labelled 1 contributes points; edges in other components
					// are ignored.
					if (labels.at(x, y) != 1)
						continue;
					const Eigen::Vector3d p = volume->pixelToImage(
						Eigen::Vector3d(locations.at(x, y, 0, 0), locations.at(x, y, 0, 1), double(z)));
					circlePoints.emplace_back(p.x(), p.y());
					points.push_back(p);
				}

			Eigen::Vector2d centre = Eigen::Vector2d::Zero();
			double circleRadius = 1.0, circleResidual = 0.0;
			const bool fixed[3] = {false, false, false};
			// The circle serves the log alone. The cylinder fit below uses the collected points,
			// not the circle's centre or radius.
			Geometry::fitCircle(circlePoints, centre, circleRadius, fixed, &circleResidual, false);
			if (m_verbosity >= 1)
				LOG_INFO(kCategory, "Circle on slice " << z << ":\n\tRadius: " << circleRadius << "\n\tResidual: "
													   << circleResidual);
		}

		Eigen::Vector3d point = Eigen::Vector3d::Zero();
		double cylinderRadius = 0.0, cylinderResidual = 0.0;
		Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
		Geometry::fitCylinder(points, point, cylinderRadius, R, &cylinderResidual);
		if (m_verbosity >= 1)
		{
			LOG_INFO(kCategory, "Cylinder residual: " << cylinderResidual);
			LOG_INFO(kCategory, "Cylinder radius: " << cylinderRadius);
			LOG_INFO(kCategory, "Cylinder rotation: " << R);
		}
		// Each output is optional, and a null pointer skips it.
		if (radius)
			*radius = cylinderRadius;
		if (axisPoint)
			*axisPoint = point;
		if (rotation)
			*rotation = R;
		if (residual)
			*residual = cylinderResidual;
	}
}
