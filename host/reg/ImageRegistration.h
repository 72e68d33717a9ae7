#pragma once

#include "host/lib/Algorithm.h"

#include <Eigen/Core>

#include <memory>

namespace Ostrelan
{
	class SharedImageSet;

	/// The parametric part of an image registration: the motion model and the similarity measure.
	class ParametricImageRegistration
	{
	public:
		/// false (default): the moving image is only translated in its plane; true: a 2-D affine map (the
		/// translation plus the 2 × 2 part) is estimated.
		void setAffine(bool affine) { m_affine = affine; }
		bool affine() const { return m_affine; }
		/// Similarity measures: 2, the enhanced correlation coefficient (a zero-mean normalised correlation
		/// of the two images' pixel values, invariant to brightness and contrast). Other modes are refused
		/// by compute.
		void setSimilarityMeasure(int mode) { m_similarityMeasure = mode; }
		int similarityMeasure() const { return m_similarityMeasure; }
		/// Iteration limit and the smallest change of the motion (in moving-image pixels) that goes on.
		void setIterations(int iterations) { m_iterations = iterations; }
		int iterations() const { return m_iterations; }
		void setTolerance(double tolerance) { m_tolerance = tolerance; }
		double tolerance() const { return m_tolerance; }

	private:
		bool m_affine = false;
		int m_similarityMeasure = 2;
		int m_iterations = 100;
		double m_tolerance = 1e-4;
	};

	/// Moves a moving 2-D image over a fixed 2-D image (frame 0 of each set) until their pixel values match
	/// best, by changing the moving image's matrix to world.
	///
	/// Transformation model 0 (the only one): parametric, a motion of the moving image within its own plane,
	/// set up through parametric(). The fixed image is sampled (bilinearly, clamped at its border, original
	/// values, channel 0) on the moving image's pixel grid over a window twice the moving image's size in
	/// each direction, centred on the moving image's current placement; the motion is then estimated by
	/// enhanced-correlation maximisation (iterative, Gauss-Newton) starting from that placement, so the
	/// capture range is about a quarter of the moving image's width.
	///
	/// The last constructor flag `writeBack`: true writes the found placement into the moving frame's matrix
	/// to world; false leaves the moving frame as it is (the placement is then only in result()).
	///
	/// Status: 0 on success; 2 (nothing changed, an error logged) without images, for 3-D or multi-frame
	/// misuse of the model, an unknown model or measure; 1 (nothing changed, a debug line) when the
	/// estimation does not converge, breaks down (for example a flat window) or gives a non-finite motion.
	/// Needs CPU copies of both frames (a GPU-only copy is downloaded, which needs a current GL context).
	class ImageRegistration : public Algorithm
	{
	public:
		ImageRegistration(SharedImageSet* fixed, SharedImageSet* moving, int transformationModel = 0, bool writeBack = true);
		~ImageRegistration() override;

		ParametricImageRegistration* parametric() { return &m_parametric; }

		void compute() override;

		/// The moving frame's matrix to world found by the last successful compute (identity before).
		const Eigen::Matrix4d& result() const { return m_result; }
		/// The correlation coefficient reached by the last successful compute.
		double correlation() const { return m_correlation; }

	private:
		SharedImageSet* m_fixed;
		SharedImageSet* m_moving;
		int m_model;
		bool m_writeBack;
		ParametricImageRegistration m_parametric;
		Eigen::Matrix4d m_result = Eigen::Matrix4d::Identity();
		double m_correlation = 0.0;
	};
}
